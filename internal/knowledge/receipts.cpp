#include "internal/knowledge/receipts.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/bundle/pit.h"
#include "internal/crypto/sha256.h"
#include "internal/knowledge/ontology.h"
#include "internal/knowledge/store.h"
#include "internal/knowledge/templates.h"
#include "internal/knowledge/text.h"
#include "internal/store/store.h"

namespace velk::knowledge {
namespace {

using ojson = nlohmann::ordered_json;
using Set = std::unordered_set<std::string_view>;

const Set& verbs() {
  static const Set s = {"fetch",    "analyze",  "summarize", "deploy",    "test",     "scan",
                        "validate", "review",   "translate", "write",     "design",   "build",
                        "debug",    "monitor",  "migrate",   "configure", "research", "evaluate",
                        "optimize", "document", "execute",   "integrate", "refactor", "audit"};
  return s;
}
const std::vector<std::string_view>& verbList() {
  static const std::vector<std::string_view> l(verbs().begin(), verbs().end());
  return l;
}
const Set& kinds() {
  static const Set s = {"project", "tool",    "endpoint", "resource", "document",    "agent",
                        "concept", "service", "library",  "task",     "environment", "artifact"};
  return s;
}
const Set& envWords() {
  static const Set s = {"production", "prod",    "staging", "stage", "development", "dev",
                        "testing",    "test",    "qa",      "uat",   "sandbox",     "local",
                        "edge",       "preview", "canary",  "生产",  "测试环境",    "开发环境",
                        "预发布",     "沙箱",    "线上",    "预发",  "灰度"};
  return s;
}
const Set& platforms() {
  static const Set s = {
      "aws",        "gcp",     "azure",   "cloudflare", "docker",     "kubernetes",
      "k8s",        "github",  "gitlab",  "bitbucket",  "redis",      "postgres",
      "postgresql", "mysql",   "mongodb", "kafka",      "rabbitmq",   "elasticsearch",
      "nginx",      "apache",  "caddy",   "s3",         "gcs",        "minio",
      "vercel",     "netlify", "heroku",  "grafana",    "prometheus", "datadog",
      "terraform",  "ansible", "puppet",  "jenkins",    "circleci",   "github actions",
      "npm",        "pypi",    "maven"};
  return s;
}
const Set& tools() {
  static const Set s = {"gcc",     "clang",  "rustc",    "javac",  "webpack", "vite",  "rollup",
                        "esbuild", "eslint", "prettier", "gofmt",  "git",     "svn",   "mercurial",
                        "make",    "cmake",  "bazel",    "gradle", "pip",     "cargo", "go",
                        "node",    "python", "docker",   "podman", "curl",    "wget",  "httpie",
                        "jq",      "yq",     "sed",      "awk"};
  return s;
}
constexpr std::array<std::string_view, 35> kResourceWords = {
    "file",          "files",    "data",     "database",  "db",    "log",   "logs",
    "report",        "reports",  "document", "documents", "doc",   "docs",  "config",
    "configuration", "settings", "schema",   "csv",       "json",  "xml",   "yaml",
    "yml",           "toml",     "image",    "images",    "video", "asset", "assets",
    "文件",          "数据",     "数据库",   "日志",      "报告",  "文档",  "配置"};
const Set& l1Stopwords() {
  static const Set s = {"the",    "and",  "for",   "with",  "from",  "that",  "this",
                        "will",   "have", "been",  "into",  "they",  "them",  "then",
                        "than",   "each", "which", "their", "about", "would", "could",
                        "should", "when", "where", "what",  "does",  "also",  "more",
                        "some",   "very", "just",  "like",  "only",  "such",  "using"};
  return s;
}
const Set& l2Stopwords() {
  static const Set s = [] {
    Set x = l1Stopwords();
    for (std::string_view w : {"need",  "needs", "want",   "please", "help",  "make",    "sure",
                               "good",  "well",  "best",   "look",   "take",  "give",    "know",
                               "there", "here",  "your",   "these",  "those", "being",   "most",
                               "other", "after", "before", "over",   "under", "between", "through"})
      x.insert(w);
    return x;
  }();
  return s;
}

const std::unordered_map<std::string_view, std::string_view>& zhVerbs() {
  static const std::unordered_map<std::string_view, std::string_view> m = [] {
    std::unordered_map<std::string_view, std::string_view> x;
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> groups = {
        {"deploy",
         {"部署", "发布", "上线", "推送", "上传", "发送", "导出", "备份", "同步", "复制"}},
        {"migrate", {"迁移", "移动", "转移", "搬迁"}},
        {"analyze", {"分析", "解析", "剖析"}},
        {"audit", {"审计", "审查", "审核", "检查", "安全性分析"}},
        {"test", {"测试", "性能测试"}},
        {"validate", {"验证", "校验"}},
        {"scan", {"扫描", "检测", "排查"}},
        {"summarize", {"总结", "概述", "摘要", "归纳"}},
        {"translate", {"翻译", "转译"}},
        {"refactor", {"重构", "重写", "改写"}},
        {"write", {"编写", "撰写", "写", "起草"}},
        {"design", {"设计", "规划"}},
        {"optimize", {"优化", "调优", "改进"}},
        {"debug", {"修复", "修改", "修正"}},
        {"research", {"研究", "调研", "探索", "调查"}},
        {"build", {"构建", "编译", "打包", "生成", "实现", "开发", "实施"}},
        {"monitor", {"监控", "监测", "观察"}},
        {"document", {"文档化"}},
        {"fetch", {"获取", "抓取", "爬取", "拉取", "下载"}},
        {"evaluate", {"评估", "评测", "评价"}},
        {"configure", {"安装", "配置", "设置"}},
        {"integrate", {"集成", "接入", "对接", "连接"}},
        {"execute", {"删除", "清理", "移除", "加密", "解密", "签名"}},
        {"review", {"代码审查"}},
    };
    for (const auto& [v, ws] : groups)
      for (auto w : ws) x.emplace(w, v);
    return x;
  }();
  return m;
}
// Built with the table, once: longest keys first.
const std::vector<std::string_view>& zhKeysByLength() {
  static const std::vector<std::string_view> k = [] {
    std::vector<std::string_view> x;
    for (const auto& [w, v] : zhVerbs()) x.push_back(w);
    std::stable_sort(x.begin(), x.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    return x;
  }();
  return k;
}

bool isHan(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2E99) || (c >= 0x2E9B && c <= 0x2EF3) ||
         (c >= 0x2F00 && c <= 0x2FD5) || c == 0x3005 || c == 0x3007 ||
         (c >= 0x3021 && c <= 0x3029) || (c >= 0x3038 && c <= 0x303B) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFA6D) || (c >= 0xFA70 && c <= 0xFAD9) ||
         (c >= 0x16FE2 && c <= 0x16FE3) || (c >= 0x16FF0 && c <= 0x16FF1) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2EBE0) ||
         (c >= 0x2F800 && c <= 0x2FA1D) || (c >= 0x30000 && c <= 0x323AF);
}

std::string lower(std::string_view s) { return LowerUnicode(s); }
std::string trim(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

// At most n bytes of s, ending at a character boundary.
std::string_view cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::vector<std::string_view> splitSpace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t len = 1;
    char32_t c = DecodeUTF8(s, i, len);
    if (IsUnicodeSpace(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view stripPunct(std::string_view w) {
  constexpr std::string_view set = ".,!?:;\"'()[]{}";
  while (!w.empty() && set.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && set.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w;
}

KrecEntity entity(std::string name, std::string kind) {
  KrecEntity e;
  e.ID = IntentFingerprint(name);
  e.Name = std::move(name);
  e.Kind = std::move(kind);
  return e;
}

// Tags as entities of kind concept, each fingerprint once.
void addTags(std::string_view tags, std::vector<KrecEntity>& out, std::set<std::string>& taken) {
  size_t start = 0;
  while (start <= tags.size()) {
    size_t comma = tags.find(',', start);
    if (comma == std::string_view::npos) comma = tags.size();
    std::string t = trim(tags.substr(start, comma - start));
    start = comma + 1;
    if (t.empty()) continue;
    KrecEntity e = entity(t, "concept");
    if (taken.insert(e.ID).second) out.push_back(std::move(e));
  }
}

// --- templates ---

struct Named {
  std::string Name, Kind;
};
struct Extracted {
  std::string Verb;
  std::vector<Named> Sources, Targets;
};
using Groups = std::vector<std::string>;  // group 0 is the whole title
struct Template {
  std::unique_ptr<re2::RE2> Pattern;
  std::function<Extracted(const Groups&)> Extract;
};

std::string joined(const std::vector<std::string_view>& ws) {
  std::string out;
  for (auto w : ws) {
    if (!out.empty()) out += "|";
    out += w;
  }
  return out;
}

std::unique_ptr<re2::RE2> compile(const std::string& pattern) {
  auto re = std::make_unique<re2::RE2>(pattern);
  if (!re->ok()) throw Error("krec template: " + re->error());
  return re;
}

std::string c(const Groups& g, size_t i) { return cleanEntityName(g[i]); }

std::vector<Template> englishTemplates() {
  std::vector<Template> t;
  struct Place {
    std::vector<std::string_view> Verbs, Preps;
    std::string KindVerb;
  };
  const Place places[] = {
      {{"deploy", "push", "ship", "release", "publish"}, {"to", "into", "on", "onto"}, "deploy"},
      {{"migrate", "move", "transfer", "port"}, {"to", "into", "from"}, "migrate"},
      {{"upload", "send", "export"}, {"to", "into"}, "upload"},
      {{"install", "setup", "set up", "configure"}, {"on", "for", "in"}, "install"},
      {{"integrate", "connect", "link"}, {"with", "to", "into"}, "integrate"},
      {{"backup", "back up", "replicate", "sync"}, {"to", "from", "into"}, "backup"},
  };
  for (const auto& p : places) {
    std::string kv = p.KindVerb;
    t.push_back(
        {compile("(?i)^(" + joined(p.Verbs) + ")\\s+(.+?)\\s+(" + joined(p.Preps) + ")\\s+(.+?)$"),
         [kv](const Groups& g) {
           std::string s = c(g, 2), d = c(g, 4);
           return Extracted{
               CanonicalVerb(g[1]), {{s, inferEntityKind(s, kv)}}, {{d, inferTargetKind(d, kv)}}};
         }});
  }
  const std::vector<std::vector<std::string_view>> subjects = {
      {"analyze", "analyse", "examine", "inspect", "check"},
      {"review", "audit", "evaluate", "assess"},
      {"scan", "search", "look", "hunt"},
      {"test", "verify", "validate", "benchmark"},
      {"optimize", "optimise", "tune", "improve"},
      {"fix", "repair", "patch", "resolve", "debug"},
      {"monitor", "watch", "track", "observe"},
  };
  for (const auto& vs : subjects) {
    t.push_back(
        {compile("(?i)^(" + joined(vs) + ")\\s+(.+?)\\s+(for|about|regarding|of)\\s+(.+?)$"),
         [](const Groups& g) {
           std::string s = c(g, 2), d = c(g, 4);
           return Extracted{CanonicalVerb(g[1]), {{s, inferEntityKind(s, "")}}, {{d, "concept"}}};
         }});
  }
  t.push_back({compile("(?i)^(fetch|download|pull|get|retrieve|extract|import|collect|scrape|"
                       "crawl)\\s+(.+?)\\s+(from)\\s+(.+?)$"),
               [](const Groups& g) {
                 std::string s = c(g, 2), d = c(g, 4);
                 return Extracted{
                     CanonicalVerb(g[1]), {{s, inferEntityKind(s, "")}}, {{d, inferSourceKind(d)}}};
               }});
  t.push_back(
      {compile("(?i)^(build|compile|create|generate|make|construct|produce|render)\\s+"
               "(.+?)\\s+(using|with|via)\\s+(.+?)$"),
       [](const Groups& g) {
         std::string s = c(g, 2), d = c(g, 4);
         return Extracted{CanonicalVerb(g[1]), {{s, inferEntityKind(s, "")}}, {{d, "tool"}}};
       }});
  t.push_back({compile("(?i)^(summarize|summarise|translate|refactor|rewrite|document|write|design|"
                       "implement|develop|research|investigate|explore|study|update|upgrade|"
                       "modernize|revamp|delete|remove|clean|purge|encrypt|decrypt|sign|hash)"
                       "\\s+(.+?)$"),
               [](const Groups& g) {
                 std::string v = CanonicalVerb(g[1]), d = c(g, 2);
                 return Extracted{v, {}, {{d, inferEntityKind(d, v)}}};
               }});
  t.push_back({compile("(?i)^(\\w+)\\s+and\\s+(\\w+)\\s+(.+?)$"), [](const Groups& g) {
                 std::string v = CanonicalVerb(g[1]), d = c(g, 3);
                 return Extracted{v, {}, {{d, inferEntityKind(d, v)}}};
               }});
  t.push_back(
      {compile("(?i)^(.+?)\\s*[→➔>]\\s*(.+?)\\s+(translation|conversion|migration|"
               "transform)$"),
       [](const Groups& g) {
         return Extracted{CanonicalVerb(g[3]), {{c(g, 1), "concept"}}, {{c(g, 2), "concept"}}};
       }});
  const Place zh[] = {
      {{"部署", "发布", "上线", "推送"}, {"到", "至", "上"}, "deploy"},
      {{"迁移", "移动", "转移", "搬迁"}, {"到", "至", "去"}, "migrate"},
      {{"上传", "发送", "导出"}, {"到", "至"}, "deploy"},
      {{"安装", "配置", "设置"}, {"到", "在", "上"}, "configure"},
      {{"备份", "同步", "复制"}, {"到", "至", "从"}, "deploy"},
      {{"集成", "接入", "对接", "连接"}, {"到", "与", "和"}, "integrate"},
  };
  for (const auto& p : zh) {
    std::string v = p.KindVerb;
    t.push_back(
        {compile("^(" + joined(p.Verbs) + ")\\s*(.+?)\\s*(" + joined(p.Preps) + ")\\s*(.+?)$"),
         [v](const Groups& g) {
           std::string s = c(g, 2), d = c(g, 4);
           return Extracted{v, {{s, inferEntityKind(s, "")}}, {{d, inferTargetKind(d, v)}}};
         }});
  }
  return t;
}

std::vector<Template> chineseTemplates() {
  std::vector<Template> t;
  t.push_back({compile("^将\\s*(.+?)\\s*(部署|迁移|上传|发送|安装|转移|同步|备份|导出|推送)\\s*"
                       "(到|至|上|去)?\\s*(.+?)$"),
               [](const Groups& g) {
                 std::string v = zhVerbToEnglish(g[2]), s = c(g, 1), d = c(g, 4);
                 return Extracted{v, {{s, inferEntityKind(s, "")}}, {{d, inferTargetKind(d, v)}}};
               }});
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> objects = {
      {{"分析", "解析", "剖析"}, "analyze"},
      {{"审计", "审查", "审核", "检查"}, "audit"},
      {{"测试", "验证", "校验"}, "test"},
      {{"扫描", "检测", "排查"}, "scan"},
      {{"总结", "概述", "摘要", "归纳"}, "summarize"},
      {{"翻译", "转译"}, "translate"},
      {{"重构", "重写", "改写"}, "refactor"},
      {{"编写", "撰写", "写", "起草"}, "write"},
      {{"设计", "规划"}, "design"},
      {{"优化", "调优", "改进"}, "optimize"},
      {{"修复", "修改", "修正", "修bug"}, "debug"},
      {{"研究", "调研", "探索", "调查"}, "research"},
      {{"构建", "编译", "打包", "生成"}, "build"},
      {{"监控", "监测", "观察"}, "monitor"},
      {{"文档化", "写文档"}, "document"},
      {{"获取", "抓取", "爬取", "拉取", "下载"}, "fetch"},
      {{"评估", "评测", "评价"}, "evaluate"},
      {{"实现", "开发", "实施"}, "build"},
      {{"删除", "清理", "移除", "清除"}, "execute"},
      {{"加密", "解密", "签名"}, "execute"},
  };
  for (const auto& [vs, v] : objects) {
    std::string verb = v;
    t.push_back({compile("^(" + joined(vs) + ")\\s*(.+?)$"), [verb](const Groups& g) {
                   std::string d = c(g, 2);
                   return Extracted{verb, {}, {{d, inferEntityKind(d, verb)}}};
                 }});
  }
  t.push_back({compile("^(.+?)\\s*的\\s*(.+?)\\s*(分析|审计|测试|扫描|审查|评估|检查|优化|研究)$"),
               [](const Groups& g) {
                 std::string s = c(g, 1);
                 return Extracted{
                     zhVerbToEnglish(g[3]), {{s, inferEntityKind(s, "")}}, {{c(g, 2), "concept"}}};
               }});
  t.push_back({compile("^对\\s*(.+?)\\s*进行\\s*(.+?)$"), [](const Groups& g) {
                 std::string s = c(g, 1);
                 return Extracted{zhVerbToEnglish(g[2]), {{s, inferEntityKind(s, "")}}, {}};
               }});
  return t;
}

const std::vector<Template>& L2Templates() {
  static const std::vector<Template> t = englishTemplates();
  return t;
}
const std::vector<Template>& L2ChineseTemplates() {
  static const std::vector<Template> t = chineseTemplates();
  return t;
}

std::optional<L2Result> tryTemplates(std::string_view title, std::string_view task_id,
                                     const std::vector<Template>& list) {
  for (const auto& t : list) {
    const int n = t.Pattern->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> sub(n + 1);
    if (!t.Pattern->Match(re2::StringPiece(title.data(), title.size()), 0, title.size(),
                          re2::RE2::ANCHOR_BOTH, sub.data(), n + 1))
      continue;
    Groups g;
    for (auto s : sub) g.emplace_back(s.data() ? std::string(s.data(), s.size()) : std::string());
    Extracted x = t.Extract(g);
    L2Result r;
    std::set<std::string> taken;
    auto take = [&](const std::vector<Named>& ns) {
      for (const auto& nm : ns) {
        KrecEntity e = entity(nm.Name, IsKrecEntityKind(nm.Kind) ? nm.Kind : "concept");
        if (taken.insert(e.ID).second) r.Entities.push_back(std::move(e));
      }
    };
    take(x.Sources);
    take(x.Targets);
    if (r.Entities.empty()) continue;
    r.Actions.push_back({.ID = std::string(task_id) + "_a1",
                         .TaskID = std::string(task_id),
                         .Seq = 1,
                         .Verb = x.Verb,
                         .Target = r.Entities.front().ID});
    return r;
  }
  return std::nullopt;
}

std::string rfc3339(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- records ---

ojson ToJSON(const Krec& r) {
  ojson j = {{"task_id", r.TaskID},
             {"receipt_cid", r.ReceiptCID},
             {"executor", r.Executor},
             {"outcome", r.Outcome},
             {"domain", r.Domain}};
  if (!r.Tags.empty()) j["tags"] = r.Tags;
  j["confidence"] = r.Confidence;
  if (!r.ParentTasks.empty()) j["parent_tasks"] = r.ParentTasks;
  j["timestamp"] = r.Timestamp;
  j["entity_count"] = r.EntityCount;
  j["action_count"] = r.ActionCount;
  j["artifact_count"] = r.ArtifactCount;
  j["created_at"] = r.CreatedAt;
  return j;
}

ojson ToJSON(const KrecEntity& e) {
  ojson j = {{"id", e.ID}, {"name", e.Name}, {"kind", e.Kind}};
  if (!e.AltKinds.empty()) j["alt_kinds"] = e.AltKinds;
  if (!e.URI.empty()) j["uri"] = e.URI;
  j["mention_count"] = e.MentionCount;
  j["first_seen"] = e.FirstSeen;
  j["last_seen"] = e.LastSeen;
  return j;
}

ojson ToJSON(const KrecAction& a) {
  ojson j = {{"id", a.ID}, {"task_id", a.TaskID}, {"seq", a.Seq}, {"verb", a.Verb}};
  if (!a.Target.empty()) j["target"] = a.Target;
  if (!a.Params.empty()) j["params"] = a.Params;
  return j;
}

ojson ToJSON(const VerbStat& v) {
  return {{"verb", v.Verb},
          {"weighted_freq", v.WeightedFreq},
          {"raw_count", v.RawCount},
          {"success_rate", v.SuccessRate}};
}

ojson ToJSON(const AgentStat& a) {
  return {{"executor", a.Executor}, {"task_count", a.TaskCount}, {"success_rate", a.SuccessRate}};
}

ojson ToJSON(const RouteRecommendation& r) {
  ojson j = {{"executor", r.Executor},
             {"score", r.Score},
             {"task_count", r.TaskCount},
             {"success_rate", r.SuccessRate}};
  if (!r.Domains.empty()) j["domains"] = r.Domains;
  return j;
}

ojson ToJSON(const DangerousOp& d) {
  return {{"verb", d.Verb},   {"entity_name", d.EntityName}, {"entity_kind", d.EntityKind},
          {"total", d.Total}, {"failures", d.Failures},      {"failure_rate", d.FailureRate}};
}

ojson ToJSON(const KrecStats& s) {
  return {{"total_receipts", s.TotalReceipts},    {"total_entities", s.TotalEntities},
          {"total_actions", s.TotalActions},      {"total_patterns", s.TotalPatterns},
          {"avg_success_rate", s.AvgSuccessRate}, {"stage", s.Stage}};
}

ojson ToJSON(const KrecPattern& p) {
  ojson j = {{"id", p.ID},
             {"pattern_type", p.PatternType},
             {"description", p.Description},
             {"frequency", p.Frequency},
             {"success_rate", p.SuccessRate},
             {"failure_rate", p.FailureRate}};
  if (!p.Verbs.empty()) j["verbs"] = p.Verbs;
  if (!p.EntityKinds.empty()) j["entity_kinds"] = p.EntityKinds;
  if (!p.TemplateID.empty()) j["template_id"] = p.TemplateID;
  j["created_at"] = p.CreatedAt;
  j["updated_at"] = p.UpdatedAt;
  return j;
}

std::string KrecStage(int64_t n) {
  if (n >= 5000) return "mature";
  if (n >= 500) return "juvenile";
  if (n >= 50) return "toddler";
  return "infant";
}

bool IsKrecVerb(std::string_view v) { return verbs().contains(v); }
bool IsKrecEntityKind(std::string_view k) { return kinds().contains(k); }

std::string CanonicalVerb(std::string_view word) {
  std::string w = lower(word);
  std::string stem = simpleStem(w);
  if (IsKrecVerb(stem)) return stem;
  if (IsKrecVerb(w)) return w;
  return "execute";
}

// --- vocabulary ---

std::string inferEntityKind(std::string_view name, std::string_view verb) {
  std::string n = lower(name);
  if (envWords().contains(n)) return "environment";
  if (platforms().contains(n)) return "service";
  for (auto w : kResourceWords)
    if (n.ends_with(w)) return "resource";
  if (tools().contains(n)) return "tool";
  static const Set project = {"scan", "audit", "build", "deploy", "review", "compile", "migrate"};
  if (project.contains(verb)) return "project";
  if (verb == "fetch") return "resource";
  if (verb == "write" || verb == "document" || verb == "summarize") return "document";
  return "concept";
}

std::string inferTargetKind(std::string_view name, std::string_view verb) {
  std::string n = lower(name);
  if (envWords().contains(n)) return "environment";
  if (platforms().contains(n)) return "service";
  if (verb == "deploy" || verb == "migrate") return "environment";
  if (verb == "integrate") return "service";
  return "concept";
}

std::string inferSourceKind(std::string_view name) {
  std::string n = lower(name);
  if (platforms().contains(n)) return "service";
  if (n.find("api") != std::string::npos || n.find("endpoint") != std::string::npos)
    return "endpoint";
  if (n.find("database") != std::string::npos || n.find("db") != std::string::npos)
    return "resource";
  return "service";
}

std::string cleanEntityName(std::string_view text) {
  std::string t = trim(text);
  std::string l = lower(t);
  for (std::string_view art : {"the ", "a ", "an "}) {
    if (!l.starts_with(art)) continue;
    std::string rest = trim(std::string_view(t).substr(std::min(art.size(), t.size())));
    return rest.size() >= 2 ? rest : t;
  }
  return t;
}

std::string zhVerbToEnglish(std::string_view text) {
  std::string t = trim(text);
  const auto& m = zhVerbs();
  if (auto it = m.find(t); it != m.end()) return std::string(it->second);
  for (auto k : zhKeysByLength())
    if (std::string_view(t).ends_with(k)) return std::string(m.at(k));
  for (auto k : zhKeysByLength())
    if (std::string_view(t).starts_with(k)) return std::string(m.at(k));
  return "execute";
}

bool isL2Stopword(std::string_view w) { return l2Stopwords().contains(w); }
bool isStopword(std::string_view w) { return l1Stopwords().contains(w); }

bool HasHan(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    if (isHan(DecodeUTF8(text, i, len))) return true;
    i += len;
  }
  return false;
}

std::vector<KrecEntity> extractKeywordsFromText(std::string_view text, bool han) {
  text = cutUTF8(text, 4096);
  std::vector<KrecEntity> out;
  std::set<std::string> taken;
  if (han) {
    std::string run;
    int count = 0;
    auto end = [&] {
      if (count >= 2) {
        KrecEntity e = entity(run, "concept");
        if (taken.insert(e.ID).second) out.push_back(std::move(e));
      }
      run.clear();
      count = 0;
    };
    for (size_t i = 0; i < text.size();) {
      size_t len = 1;
      char32_t cp = DecodeUTF8(text, i, len);
      i += len;
      if (isHan(cp)) {
        if (count < 64) {
          AppendUTF8(run, cp);
          ++count;
        }
        continue;
      }
      // A run holds Han characters only: a letter of another script before it is no part of it.
      end();
    }
    end();
  }
  for (auto raw : splitSpace(text)) {
    std::string w = lower(stripPunct(raw));
    if (w.size() < 4 || w.size() > 128 || isL2Stopword(w)) continue;
    std::string kind = platforms().contains(w) ? "service"
                       : tools().contains(w)   ? "tool"
                                               : "concept";
    KrecEntity e = entity(w, kind);
    if (taken.insert(e.ID).second) out.push_back(std::move(e));
  }
  return out;
}

std::optional<L2Result> ExtractL2(std::string_view title_in, std::string_view description,
                                  std::string_view tags, std::string_view task_id) {
  std::string title(cutUTF8(TrimUnicodeSpace(title_in), 512));
  if (title.empty()) return std::nullopt;
  const bool han = HasHan(title);
  std::optional<L2Result> r;
  if (han) r = tryTemplates(title, task_id, L2ChineseTemplates());
  if (!r) r = tryTemplates(title, task_id, L2Templates());
  if (!r) return std::nullopt;
  std::set<std::string> taken;
  for (const auto& e : r->Entities) taken.insert(e.ID);
  addTags(tags, r->Entities, taken);
  if (!description.empty()) {
    for (auto& e : extractKeywordsFromText(description, han)) {
      if (!taken.insert(e.ID).second) continue;
      r->Entities.push_back(std::move(e));
      if (r->Entities.size() > 20) break;
    }
  }
  r->Level = 2;
  return r;
}

// --- the receipt of a task ---

std::string OutcomeForState(std::string_view s) {
  if (s == "accepted") return "success";
  if (s == "rejected" || s == "slashed" || s == "abandoned") return "failure";
  if (s == "released") return "partial";
  return "";
}

std::string taskStateToVerb(std::string_view, std::string_view title) {
  auto words = splitSpace(title);
  return words.empty() ? "execute" : CanonicalVerb(words.front());
}

std::string intentToVerb(std::string_view intent) {
  std::string t = lower(TrimUnicodeSpace(intent));
  for (auto v : verbList())
    if (std::string_view(t).starts_with(v)) return std::string(v);
  auto words = splitSpace(t);
  return words.empty() ? "execute" : CanonicalVerb(words.front());
}

std::string hashString(std::string_view text) {
  return HexEncode(crypto::SHA256(text).substr(0, 16));
}

std::vector<KrecEntity> extractEntitiesFromTask(const ReceiptTask& t) {
  std::vector<KrecEntity> out;
  std::set<std::string> taken;
  out.push_back(entity(t.Title, "task"));
  taken.insert(out.back().ID);
  addTags(t.Tags, out, taken);
  for (auto raw : splitSpace(t.Title)) {
    std::string w = lower(stripPunct(raw));
    if (w.size() <= 3 || isStopword(w)) continue;
    KrecEntity e = entity(w, "concept");
    if (taken.insert(e.ID).second) out.push_back(std::move(e));
  }
  return out;
}

std::vector<KrecAction> extractActionsFromTask(const ReceiptTask& t,
                                               const std::vector<KrecEntity>& entities) {
  return {{.ID = NewUUID(),
           .TaskID = t.ID,
           .Seq = 1,
           .Verb = taskStateToVerb(t.State, t.Title),
           .Target = entities.empty() ? std::string() : entities.front().ID}};
}

std::vector<KrecAction> actionsFromIntents(const ReceiptTask& t,
                                           const std::vector<std::string>& intents,
                                           const std::vector<KrecEntity>& entities) {
  std::vector<KrecAction> out;
  for (size_t i = 0; i < intents.size(); ++i) {
    std::string fp = IntentFingerprint(intents[i]);
    bool known = std::any_of(entities.begin(), entities.end(),
                             [&](const KrecEntity& e) { return e.ID == fp; });
    out.push_back({.ID = NewUUID(),
                   .TaskID = t.ID,
                   .Seq = static_cast<int64_t>(i + 1),
                   .Verb = intentToVerb(intents[i]),
                   .Target = known ? fp : std::string()});
  }
  return out;
}

std::vector<std::string> BundleIntents(std::string_view bytes) {
  std::vector<std::string> out;
  if (bytes.empty()) return out;
  try {
    bundle::Bundle b = bundle::OpenBytes(bytes);
    if (!b.Manifest) return out;
    if (b.Manifest->KnowledgeDAG) {
      for (const auto& n : b.Manifest->KnowledgeDAG->Nodes) out.push_back(n.Intent);
    } else if (b.Manifest->Execution) {
      for (const auto& n : b.Manifest->Execution->Nodes) out.push_back(n.Intent);
    }
  } catch (const std::exception&) {
    out.clear();  // no bundle, no bundle actions
  }
  return out;
}

std::optional<ReceiptDraft> BuildReceipt(const ReceiptTask& t, int64_t now,
                                         const std::vector<std::string>& bundle_intents) {
  const std::string outcome = OutcomeForState(t.State);
  if (outcome.empty()) return std::nullopt;
  ReceiptDraft d;
  const std::string executor = t.Claimant.empty() ? t.Publisher : t.Claimant;
  const std::string domain = ClassifyDomain(t.Title + " " + t.Tags);
  if (auto l2 = ExtractL2(t.Title, t.Description, t.Tags, t.ID); l2 && !l2->Entities.empty()) {
    d.Entities = std::move(l2->Entities);
    d.Actions = std::move(l2->Actions);
    d.Level = 2;
  } else {
    d.Entities = extractEntitiesFromTask(t);
    d.Actions = extractActionsFromTask(t, d.Entities);
    d.Level = 1;
  }
  std::string reason;
  if (outcome == "failure" && !t.Result.empty()) {
    constexpr std::string_view marker = "Rejection reason: ";
    if (auto at = t.Result.find(marker); at != std::string::npos)
      reason = trim(std::string_view(t.Result).substr(at + marker.size()));
  }
  auto setReason = [&] {
    if (!reason.empty() && !d.Actions.empty())
      d.Actions.front().Params = ojson{{"error", reason}}.dump();
  };
  setReason();
  if (!bundle_intents.empty()) {
    auto ba = actionsFromIntents(t, bundle_intents, d.Entities);
    if (ba.size() > d.Actions.size()) {
      d.Actions = std::move(ba);
      setReason();
    }
  }
  auto artifact = [&](std::string kind, std::string hash) {
    d.Artifacts.push_back(
        {.ID = NewUUID(), .TaskID = t.ID, .Kind = std::move(kind), .Hash = std::move(hash)});
  };
  if (!t.RunEvidence.empty()) artifact("evidence", t.RunEvidence);
  if (!t.Result.empty()) artifact("result", hashString(t.Result));
  for (size_t i = 0; i < d.Entities.size(); ++i)
    for (size_t j = i + 1; j < d.Entities.size(); ++j)
      d.Edges.push_back({d.Entities[i].ID, "co_occurs", d.Entities[j].ID, t.ID});
  d.Receipt = Krec{.TaskID = t.ID,
                   .Executor = executor,
                   .Outcome = outcome,
                   .Domain = domain,
                   .Tags = t.Tags,
                   .Confidence = d.Level == 2 ? 0.85 : 0.65,
                   .Timestamp = now,
                   .EntityCount = static_cast<int64_t>(d.Entities.size()),
                   .ActionCount = static_cast<int64_t>(d.Actions.size()),
                   .ArtifactCount = static_cast<int64_t>(d.Artifacts.size()),
                   .CreatedAt = rfc3339(now)};
  return d;
}

std::string ReceiptBlockPayload(const ReceiptDraft& d) {
  ojson actions = ojson::array(), entities = ojson::array();
  for (const auto& a : d.Actions) actions.push_back(ToJSON(a));
  for (const auto& e : d.Entities) entities.push_back(ToJSON(e));
  return ojson{{"actions", actions},           {"domain", d.Receipt.Domain},
               {"entities", entities},         {"executor", d.Receipt.Executor},
               {"outcome", d.Receipt.Outcome}, {"tags", d.Receipt.Tags},
               {"task_id", d.Receipt.TaskID}}
      .dump();
}

std::vector<KrecEntity> L3EntitiesFromResult(std::string_view result) {
  const size_t start = result.find('[');
  if (start == std::string_view::npos) throw Error(std::string(kNoL3Array));
  size_t end = std::string_view::npos;
  int depth = 0;
  for (size_t i = start; i < result.size(); ++i) {
    if (result[i] == '[') ++depth;
    if (result[i] == ']' && --depth == 0) {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) throw Error(std::string(kNoL3Array));
  const nlohmann::json items = nlohmann::json::parse(result.substr(start, end - start + 1));
  if (!items.is_array()) throw Error("result is not a list");
  std::vector<KrecEntity> out;
  size_t taken = 0;
  for (const auto& item : items) {
    if (taken++ == 50) break;
    if (!item.is_object()) throw Error("result item is not an object");
    std::string name, kind;
    for (const auto& [k, v] : item.items()) {
      const std::string key = lower(k);
      if (key != "name" && key != "kind") continue;
      if (!v.is_string() && !v.is_null()) throw Error("result member " + k + " is not a string");
      (key == "name" ? name : kind) = v.is_string() ? v.get<std::string>() : "";
    }
    if (name.empty() || name.size() > 256) continue;
    out.push_back(entity(name, IsKrecEntityKind(kind) ? kind : "concept"));
  }
  return out;
}

std::string L3SourceTask(std::string_view tags) {
  size_t start = 0;
  while (start <= tags.size()) {
    size_t comma = tags.find(',', start);
    if (comma == std::string_view::npos) comma = tags.size();
    std::string part = trim(tags.substr(start, comma - start));
    if (part.starts_with("source:")) return part.substr(7);
    start = comma + 1;
  }
  return "";
}

namespace {

// Whether the tags text (comma-separated, or a JSON list) holds the tag.
bool hasTag(std::string_view tags, std::string_view want) {
  size_t start = 0;
  while (start <= tags.size()) {
    size_t comma = tags.find(',', start);
    if (comma == std::string_view::npos) comma = tags.size();
    std::string_view part = tags.substr(start, comma - start);
    start = comma + 1;
    std::string t = trim(part);
    std::string_view v = t;
    while (!v.empty() && (v.front() == '[' || v.front() == '"')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ']' || v.back() == '"')) v.remove_suffix(1);
    if (trim(v) == want) return true;
  }
  return false;
}

}  // namespace

bool WantsL3Extraction(const ReceiptTask& t, int level, size_t entity_count, bool is_public) {
  if (!is_public || t.Description.empty() || (level != 1 && entity_count >= 2)) return false;
  // An extraction task is never read by another one: each would spawn the next, without end.
  return !t.Title.starts_with("[krec-L3] ") && !hasTag(t.Tags, "krec");
}

L3Task L3TaskFor(const ReceiptTask& t) {
  std::string title(cutUTF8(t.Title, 60));
  if (title.size() < t.Title.size()) title += "...";
  L3Task out;
  out.Title = std::string(kL3TitlePrefix) + title;
  out.Tags = "krec,entity-extraction,llm,poi,source:" + t.ID;
  out.Description =
      "Extract structured entities from this task. Return JSON array of objects with fields: "
      "name (string), kind (one of: project, tool, endpoint, resource, document, service, "
      "library, concept, environment, agent), relation (optional: uses, produces, "
      "depends_on).\n\nTask title: " +
      t.Title + "\nTask description: " + t.Description + "\nTask tags: " + t.Tags +
      "\n\nExample output:\n[\n  {\"name\": \"Velmora\", \"kind\": \"project\"},\n  "
      "{\"name\": \"Docker\", \"kind\": \"tool\", \"relation\": \"uses\"},\n  "
      "{\"name\": \"production\", \"kind\": \"environment\"}\n]";
  return out;
}

std::string FallbackReceiptID(std::string_view task_id, int64_t now_nanos) {
  return hashString(std::string(task_id) + std::to_string(now_nanos));
}

// --- the store ---

namespace {

constexpr const char* kReceiptCols =
    "task_id, receipt_cid, executor, outcome, domain, tags, confidence, parent_tasks, timestamp, "
    "entity_count, action_count, artifact_count, created_at";
constexpr const char* kEntityCols =
    "e.id, e.name, e.kind, e.alt_kinds, e.uri, e.mention_count, e.first_seen, e.last_seen";

Krec receiptRow(const store::sql::Row& r) {
  return Krec{.TaskID = r.Text(0),
              .ReceiptCID = r.Text(1),
              .Executor = r.Text(2),
              .Outcome = r.Text(3),
              .Domain = r.Text(4),
              .Tags = r.Text(5),
              .Confidence = r.Double(6),
              .ParentTasks = r.Text(7),
              .Timestamp = r.Int(8),
              .EntityCount = r.Int(9),
              .ActionCount = r.Int(10),
              .ArtifactCount = r.Int(11),
              .CreatedAt = r.Text(12)};
}
KrecEntity entityRow(const store::sql::Row& r) {
  return KrecEntity{.ID = r.Text(0),
                    .Name = r.Text(1),
                    .Kind = r.Text(2),
                    .AltKinds = r.Text(3),
                    .URI = r.Text(4),
                    .MentionCount = r.Int(5),
                    .FirstSeen = r.Text(6),
                    .LastSeen = r.Text(7)};
}

// The upsert of one entity and the refresh of its full-text row. Name and kind never change
// once stored, so the values a 'delete' names are the ones the index holds; a row new to the
// table was never indexed and gets no 'delete'.
template <class DBish>
void upsertEntity(DBish& db, const KrecEntity& e, const std::string& now, bool alt_kinds) {
  auto before = db.QueryRow("SELECT rowid FROM krec_entities WHERE id = ?", e.ID);
  try {
    db.Exec(std::string("INSERT INTO krec_entities (id, name, kind, alt_kinds, uri, "
                        "mention_count, first_seen, last_seen) VALUES (?, ?, ?, ?, ?, 1, ?, ?) "
                        "ON CONFLICT(id) DO UPDATE SET mention_count = mention_count + 1, "
                        "last_seen = excluded.last_seen, "
                        "uri = CASE WHEN excluded.uri <> '' THEN excluded.uri ELSE uri END") +
                (alt_kinds ? ", alt_kinds = CASE WHEN alt_kinds IS NULL OR alt_kinds = '' "
                             "THEN excluded.alt_kinds ELSE alt_kinds END"
                           : ""),
            e.ID, e.Name, e.Kind, e.AltKinds, e.URI, now, now);
  } catch (const std::exception& ex) {
    throw Error::Wrap("krec upsert entity " + e.ID, ex);
  }
  try {
    auto row = db.QueryRow("SELECT rowid, name, kind FROM krec_entities WHERE id = ?", e.ID);
    if (!row) return;
    if (before)
      db.Exec(
          "INSERT INTO krec_entities_fts(krec_entities_fts, rowid, name, kind) "
          "VALUES ('delete', ?, ?, ?)",
          row->Int(0), row->Text(1), row->Text(2));
    db.Exec("INSERT INTO krec_entities_fts(rowid, name, kind) VALUES (?, ?, ?)", row->Int(0),
            row->Text(1), row->Text(2));
  } catch (const std::exception&) {
    // the index only helps search; the receipt stands without it
  }
}

std::string ftsQuote(std::string_view q) {
  std::string out;
  for (auto term : splitSpace(q)) {
    if (!out.empty()) out += " ";
    out += '"';
    for (char ch : term) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  return out;
}

int orDefault(int limit, int def) { return limit <= 0 ? def : limit; }

}  // namespace

void ReceiptStore::CreateKrecTables() {
  static constexpr const char* kStatements[] = {
      "CREATE TABLE IF NOT EXISTS krec_receipts (task_id TEXT PRIMARY KEY, receipt_cid TEXT NOT "
      "NULL, executor TEXT NOT NULL, outcome TEXT NOT NULL DEFAULT 'success' CHECK (outcome IN "
      "('success','failure','partial')), domain TEXT, tags TEXT, confidence REAL DEFAULT 1.0, "
      "parent_tasks TEXT, timestamp INTEGER NOT NULL, entity_count INTEGER DEFAULT 0, "
      "action_count INTEGER DEFAULT 0, artifact_count INTEGER DEFAULT 0, created_at TEXT NOT "
      "NULL)",
      "CREATE INDEX IF NOT EXISTS idx_krec_receipts_executor ON krec_receipts(executor)",
      "CREATE INDEX IF NOT EXISTS idx_krec_receipts_domain ON krec_receipts(domain)",
      "CREATE INDEX IF NOT EXISTS idx_krec_receipts_outcome ON krec_receipts(outcome)",
      "CREATE INDEX IF NOT EXISTS idx_krec_receipts_ts ON krec_receipts(timestamp)",
      "CREATE TABLE IF NOT EXISTS krec_entities (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind "
      "TEXT NOT NULL, alt_kinds TEXT, uri TEXT, mention_count INTEGER DEFAULT 1, first_seen TEXT "
      "NOT NULL, last_seen TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS idx_krec_entities_kind ON krec_entities(kind)",
      "CREATE INDEX IF NOT EXISTS idx_krec_entities_mentions ON krec_entities(mention_count DESC)",
      "CREATE TABLE IF NOT EXISTS krec_entity_mentions (entity_id TEXT NOT NULL, task_id TEXT NOT "
      "NULL, PRIMARY KEY (entity_id, task_id))",
      "CREATE TABLE IF NOT EXISTS krec_actions (id TEXT PRIMARY KEY, task_id TEXT NOT NULL "
      "REFERENCES krec_receipts(task_id), seq INTEGER NOT NULL, verb TEXT NOT NULL, target TEXT, "
      "params TEXT)",
      "CREATE INDEX IF NOT EXISTS idx_krec_actions_task ON krec_actions(task_id)",
      "CREATE INDEX IF NOT EXISTS idx_krec_actions_verb ON krec_actions(verb)",
      "CREATE TABLE IF NOT EXISTS krec_artifacts (id TEXT PRIMARY KEY, task_id TEXT NOT NULL "
      "REFERENCES krec_receipts(task_id), kind TEXT NOT NULL, hash TEXT NOT NULL, size INTEGER "
      "DEFAULT 0)",
      "CREATE TABLE IF NOT EXISTS krec_edges (source TEXT NOT NULL, rel TEXT NOT NULL, target "
      "TEXT NOT NULL, task_id TEXT NOT NULL, PRIMARY KEY (source, rel, target, task_id))",
      "CREATE TABLE IF NOT EXISTS krec_aliases (entity_a TEXT NOT NULL, entity_b TEXT NOT NULL, "
      "confidence REAL DEFAULT 0.5, source_count INTEGER DEFAULT 1, PRIMARY KEY (entity_a, "
      "entity_b))",
      "CREATE TABLE IF NOT EXISTS krec_patterns (id TEXT PRIMARY KEY, pattern_type TEXT NOT NULL, "
      "description TEXT, frequency INTEGER DEFAULT 0, success_rate REAL DEFAULT 0, failure_rate "
      "REAL DEFAULT 0, verbs TEXT, entity_kinds TEXT, template_id TEXT, created_at TEXT NOT NULL, "
      "updated_at TEXT NOT NULL)",
  };
  std::unique_lock lock(st_.Mutex());
  for (const char* s : kStatements) {
    try {
      st_.DB().Exec(s);
    } catch (const std::exception& e) {
      throw Error::Wrap("create krec table", e);
    }
  }
  try {
    st_.DB().Exec(
        "CREATE VIRTUAL TABLE krec_entities_fts USING fts5(name, kind, content='krec_entities', "
        "content_rowid='rowid', tokenize='unicode61')");
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).find("already exists") == std::string_view::npos)
      throw Error::Wrap("create krec fts", e);
  }
}

bool ReceiptStore::IngestReceipt(const Krec& r, std::vector<KrecEntity> entities,
                                 std::vector<KrecAction> actions,
                                 std::vector<KrecArtifact> artifacts,
                                 const std::vector<KrecEdge>& edges) {
  return ingest(r, std::move(entities), std::move(actions), std::move(artifacts), edges, false);
}

bool ReceiptStore::ReplaceReceipt(const Krec& r, std::vector<KrecEntity> entities,
                                  std::vector<KrecAction> actions,
                                  std::vector<KrecArtifact> artifacts,
                                  const std::vector<KrecEdge>& edges) {
  return ingest(r, std::move(entities), std::move(actions), std::move(artifacts), edges, true);
}

bool ReceiptStore::ingest(const Krec& r, std::vector<KrecEntity> entities,
                          std::vector<KrecAction> actions, std::vector<KrecArtifact> artifacts,
                          const std::vector<KrecEdge>& edges, bool replace) {
  std::unique_lock lock(st_.Mutex());
  std::optional<store::sql::Tx> tx;
  try {
    tx.emplace(st_.DB().Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("krec begin", e);
  }
  if (replace) {
    try {
      auto held = tx->QueryRow("SELECT outcome FROM krec_receipts WHERE task_id = ?", r.TaskID);
      if (held && held->Text(0) == r.Outcome) return false;  // nothing to revise; rolled back
      // What the receipt was made of goes with it; the task's entity mentions stay, and with
      // them the entities learned later for the task.
      for (const char* table : {"krec_actions", "krec_artifacts", "krec_edges", "krec_receipts"})
        tx->Exec(std::string("DELETE FROM ") + table + " WHERE task_id = ?", r.TaskID);
    } catch (const std::exception& e) {
      throw Error::Wrap("krec replace receipt", e);
    }
  }
  store::sql::Result res;
  try {
    res = tx->Exec(std::string("INSERT OR IGNORE INTO krec_receipts (") + kReceiptCols +
                       ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   r.TaskID, r.ReceiptCID, r.Executor, r.Outcome, r.Domain, r.Tags, r.Confidence,
                   r.ParentTasks, r.Timestamp, r.EntityCount, r.ActionCount, r.ArtifactCount,
                   r.CreatedAt);
  } catch (const std::exception& e) {
    throw Error::Wrap("krec insert receipt", e);
  }
  if (res.RowsAffected == 0) return false;  // the first receipt of a task wins; rolled back
  const std::string now = rfc3339(nowSeconds());
  for (const auto& e : entities) {
    if (replace) {
      std::optional<store::sql::Row> counted;
      try {
        counted =
            tx->QueryRow("SELECT 1 FROM krec_entity_mentions WHERE entity_id = ? AND task_id = ?",
                         e.ID, r.TaskID);
      } catch (const std::exception& ex) {
        throw Error::Wrap("krec entity mention", ex);
      }
      if (counted) continue;  // one mention per task, whatever replaced its receipt
    }
    upsertEntity(*tx, e, now, true);
    try {
      tx->Exec("INSERT OR IGNORE INTO krec_entity_mentions (entity_id, task_id) VALUES (?, ?)",
               e.ID, r.TaskID);
    } catch (const std::exception& ex) {
      throw Error::Wrap("krec entity mention", ex);
    }
  }
  for (auto& a : actions) {
    if (a.ID.empty()) a.ID = NewUUID();
    try {
      tx->Exec(
          "INSERT INTO krec_actions (id, task_id, seq, verb, target, params) VALUES "
          "(?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
          a.ID, a.TaskID, a.Seq, a.Verb, a.Target, a.Params);
    } catch (const std::exception& ex) {
      throw Error::Wrap("krec insert action", ex);
    }
  }
  for (auto& a : artifacts) {
    if (a.ID.empty()) a.ID = NewUUID();
    try {
      tx->Exec(
          "INSERT INTO krec_artifacts (id, task_id, kind, hash, size) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT(id) DO NOTHING",
          a.ID, a.TaskID, a.Kind, a.Hash, a.Size);
    } catch (const std::exception& ex) {
      throw Error::Wrap("krec insert artifact", ex);
    }
  }
  for (const auto& e : edges) {
    try {
      tx->Exec(
          "INSERT OR IGNORE INTO krec_edges (source, rel, target, task_id) VALUES "
          "(?, ?, ?, ?)",
          e.Source, e.Rel, e.Target, e.TaskID);
    } catch (const std::exception& ex) {
      throw Error::Wrap("krec insert edge", ex);
    }
  }
  tx->Commit();
  return true;
}

void ReceiptStore::UpsertKrecEntity(const KrecEntity& e, std::string_view task_id) {
  std::unique_lock lock(st_.Mutex());
  upsertEntity(st_.DB(), e, rfc3339(nowSeconds()), false);
  if (task_id.empty()) return;
  try {
    st_.DB().Exec("INSERT OR IGNORE INTO krec_entity_mentions (entity_id, task_id) VALUES (?, ?)",
                  e.ID, task_id);
  } catch (const std::exception&) {
    // the entity is known; only its link to the task is missing
  }
}

std::optional<Krec> ReceiptStore::GetReceipt(std::string_view task_id) const {
  std::shared_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow(
      std::string("SELECT ") + kReceiptCols + " FROM krec_receipts WHERE task_id = ?", task_id);
  if (!r) return std::nullopt;
  return receiptRow(*r);
}

std::vector<Krec> ReceiptStore::ListReceipts(int limit, int offset) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<Krec> out;
  for (const auto& r : st_.DB().Query(std::string("SELECT ") + kReceiptCols +
                                          " FROM krec_receipts ORDER BY timestamp DESC "
                                          "LIMIT ? OFFSET ?",
                                      orDefault(limit, 50), std::max(offset, 0)))
    out.push_back(receiptRow(r));
  return out;
}

std::vector<KrecEntity> ReceiptStore::GetReceiptEntities(std::string_view task_id) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<KrecEntity> out;
  for (const auto& r : st_.DB().Query(std::string("SELECT ") + kEntityCols +
                                          " FROM krec_entities e JOIN krec_entity_mentions m "
                                          "ON m.entity_id = e.id WHERE m.task_id = ?",
                                      task_id))
    out.push_back(entityRow(r));
  return out;
}

std::vector<KrecAction> ReceiptStore::GetReceiptActions(std::string_view task_id) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<KrecAction> out;
  for (const auto& r : st_.DB().Query("SELECT id, task_id, seq, verb, target, params FROM "
                                      "krec_actions WHERE task_id = ? ORDER BY seq",
                                      task_id))
    out.push_back({r.Text(0), r.Text(1), r.Int(2), r.Text(3), r.Text(4), r.Text(5)});
  return out;
}

std::vector<KrecEntity> ReceiptStore::ListKrecEntities(int limit, int offset) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<KrecEntity> out;
  for (const auto& r : st_.DB().Query(std::string("SELECT ") + kEntityCols +
                                          " FROM krec_entities e ORDER BY e.mention_count DESC "
                                          "LIMIT ? OFFSET ?",
                                      orDefault(limit, 50), std::max(offset, 0)))
    out.push_back(entityRow(r));
  return out;
}

std::optional<KrecEntity> ReceiptStore::GetKrecEntity(std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow(
      std::string("SELECT ") + kEntityCols + " FROM krec_entities e WHERE e.id = ?", id);
  if (!r) return std::nullopt;
  return entityRow(*r);
}

std::vector<KrecEntity> ReceiptStore::SearchKrecEntities(std::string_view query, int limit) const {
  std::vector<KrecEntity> out;
  const std::string q = ftsQuote(query);
  if (q.empty()) return out;
  std::shared_lock lock(st_.Mutex());
  try {
    for (const auto& r : st_.DB().Query(std::string("SELECT ") + kEntityCols +
                                            " FROM krec_entities_fts f JOIN krec_entities e ON "
                                            "e.rowid = f.rowid WHERE krec_entities_fts MATCH ? "
                                            "ORDER BY e.mention_count DESC LIMIT ?",
                                        q, orDefault(limit, 20)))
      out.push_back(entityRow(r));
  } catch (const std::exception& e) {
    throw Error::Wrap("krec search entities", e);
  }
  return out;
}

std::vector<VerbStat> ReceiptStore::EntityTopVerbs(std::string_view entity_id, int limit) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<VerbStat> out;
  for (const auto& r : st_.DB().Query(
           "SELECT a.verb, SUM(exp(-((julianday('now') - julianday(r.timestamp, 'unixepoch')) / "
           "?))), COUNT(DISTINCT a.task_id), AVG(CASE r.outcome WHEN 'success' THEN 1.0 WHEN "
           "'partial' THEN 0.5 ELSE 0.0 END) FROM krec_actions a JOIN krec_receipts r ON "
           "r.task_id = a.task_id WHERE a.task_id IN (SELECT task_id FROM krec_entity_mentions "
           "WHERE entity_id = ?) GROUP BY a.verb ORDER BY 2 DESC LIMIT ?",
           90.0, entity_id, orDefault(limit, 10)))
    out.push_back({r.Text(0), r.Double(1), r.Int(2), r.Double(3)});
  return out;
}

std::vector<AgentStat> ReceiptStore::EntityTopAgents(std::string_view entity_id, int limit) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<AgentStat> out;
  for (const auto& r : st_.DB().Query(
           "SELECT r.executor, COUNT(DISTINCT r.task_id), AVG(CASE r.outcome WHEN 'success' "
           "THEN 1.0 WHEN 'partial' THEN 0.5 ELSE 0.0 END) AS sr FROM krec_receipts r WHERE "
           "r.task_id IN (SELECT task_id FROM krec_entity_mentions WHERE entity_id = ?) GROUP BY "
           "r.executor ORDER BY sr DESC, 2 DESC LIMIT ?",
           entity_id, orDefault(limit, 10)))
    out.push_back({r.Text(0), r.Int(1), r.Double(2)});
  return out;
}

std::vector<RouteRecommendation> ReceiptStore::RouteTask(std::string_view title,
                                                         std::string_view tags, int limit) const {
  std::vector<std::string_view> words = splitSpace(title);
  size_t start = 0;
  while (start <= tags.size()) {
    size_t comma = tags.find(',', start);
    if (comma == std::string_view::npos) comma = tags.size();
    for (auto w : splitSpace(tags.substr(start, comma - start))) words.push_back(w);
    start = comma + 1;
  }
  ojson ids = ojson::array();
  std::set<std::string> seen;
  for (auto w : words) {
    std::string_view t = stripPunct(w);
    if (t.size() < 4) continue;
    std::string fp = IntentFingerprint(t);
    if (seen.insert(fp).second) ids.push_back(fp);
  }
  std::vector<RouteRecommendation> out;
  if (ids.empty()) return out;
  std::shared_lock lock(st_.Mutex());
  try {
    for (const auto& r : st_.DB().Query(
             "SELECT r.executor, COUNT(DISTINCT r.task_id), AVG(CASE r.outcome WHEN 'success' "
             "THEN 1.0 WHEN 'partial' THEN 0.5 ELSE 0.0 END) AS sr, GROUP_CONCAT(DISTINCT "
             "r.domain), SUM(exp(-((julianday('now') - julianday(r.timestamp, 'unixepoch')) / "
             "?))) AS rec FROM krec_entity_mentions m JOIN krec_receipts r ON r.task_id = "
             "m.task_id WHERE m.entity_id IN (SELECT value FROM json_each(?)) GROUP BY "
             "r.executor ORDER BY sr * rec DESC LIMIT ?",
             90.0, ids.dump(), orDefault(limit, 5))) {
      RouteRecommendation rec{.Executor = r.Text(0),
                              .TaskCount = r.Int(1),
                              .SuccessRate = r.Double(2),
                              .Domains = r.Text(3)};
      rec.Score = rec.SuccessRate * r.Double(4);
      out.push_back(std::move(rec));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("krec route task", e);
  }
  return out;
}

std::vector<DangerousOp> ReceiptStore::DangerousOperations(int64_t min_total,
                                                           double min_failure_rate) const {
  if (min_total <= 0) min_total = 3;
  if (min_failure_rate <= 0) min_failure_rate = 0.3;
  std::shared_lock lock(st_.Mutex());
  std::vector<DangerousOp> out;
  try {
    for (const auto& r : st_.DB().Query(
             "SELECT a.verb, e.name, e.kind, COUNT(DISTINCT r.task_id) AS total, COUNT(DISTINCT "
             "CASE WHEN r.outcome = 'failure' THEN r.task_id END) AS fails FROM krec_actions a "
             "JOIN krec_receipts r ON r.task_id = a.task_id JOIN krec_entity_mentions m ON "
             "m.task_id = a.task_id JOIN krec_entities e ON e.id = m.entity_id GROUP BY a.verb, "
             "e.id HAVING total >= ? AND ROUND(CAST(fails AS REAL) / total, 2) >= ? ORDER BY "
             "ROUND(CAST(fails AS REAL) / total, 2) DESC",
             min_total, min_failure_rate)) {
      DangerousOp d{.Verb = r.Text(0),
                    .EntityName = r.Text(1),
                    .EntityKind = r.Text(2),
                    .Total = r.Int(3),
                    .Failures = r.Int(4)};
      d.FailureRate = std::round(static_cast<double>(d.Failures) / d.Total * 100) / 100;
      out.push_back(std::move(d));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("krec dangerous ops", e);
  }
  return out;
}

KrecStats ReceiptStore::KrecSystemStats() const {
  KrecStats s;
  std::shared_lock lock(st_.Mutex());
  auto count = [&](const char* table, int64_t& into) {
    try {
      if (auto r = st_.DB().QueryRow(std::string("SELECT COUNT(*) FROM ") + table))
        into = r->Int(0);
    } catch (const std::exception&) {
    }
  };
  count("krec_receipts", s.TotalReceipts);
  count("krec_entities", s.TotalEntities);
  count("krec_actions", s.TotalActions);
  count("krec_patterns", s.TotalPatterns);
  try {
    if (auto r = st_.DB().QueryRow(
            "SELECT COALESCE(AVG(CASE outcome WHEN 'success' THEN 1.0 WHEN 'partial' THEN 0.5 "
            "ELSE 0.0 END), 0) FROM krec_receipts"))
      s.AvgSuccessRate = r->Double(0);
  } catch (const std::exception&) {
  }
  s.Stage = KrecStage(s.TotalReceipts);
  return s;
}

namespace {

constexpr const char* kScore =
    "CASE r.outcome WHEN 'success' THEN 1.0 WHEN 'partial' THEN 0.5 ELSE 0.0 END";

KrecPattern patternRow(const store::sql::Row& r) {
  return KrecPattern{.ID = r.Text(0),
                     .PatternType = r.Text(1),
                     .Description = r.Text(2),
                     .Frequency = r.Int(3),
                     .SuccessRate = r.Double(4),
                     .FailureRate = r.Double(5),
                     .Verbs = r.Text(6),
                     .EntityKinds = r.Text(7),
                     .TemplateID = r.Text(8),
                     .CreatedAt = r.Text(9),
                     .UpdatedAt = r.Text(10)};
}

}  // namespace

std::vector<KrecPattern> ReceiptStore::CrystallizePatterns(int64_t min_frequency,
                                                           double min_success_rate) {
  if (min_frequency <= 0) min_frequency = 3;
  if (min_success_rate <= 0) min_success_rate = 0.5;
  std::unique_lock lock(st_.Mutex());
  const std::string now = rfc3339(nowSeconds());
  std::vector<KrecPattern> out;
  for (int n : {2, 3}) {
    std::string verbs = "a1.verb, a2.verb",
                joins = " JOIN krec_actions a2 ON a2.task_id = a1.task_id AND a2.seq = a1.seq + 1";
    if (n == 3) {
      verbs += ", a3.verb";
      joins += " JOIN krec_actions a3 ON a3.task_id = a1.task_id AND a3.seq = a1.seq + 2";
    }
    const std::string sql =
        "SELECT " + verbs + ", COUNT(DISTINCT a1.task_id) AS freq, AVG(" + kScore +
        ") AS sr, AVG(CASE WHEN r.outcome = 'failure' THEN 1.0 ELSE 0.0 END), COUNT(DISTINCT "
        "r.executor) FROM krec_actions a1" +
        joins + " JOIN krec_receipts r ON r.task_id = a1.task_id GROUP BY " + verbs +
        " HAVING freq >= ? AND sr >= ? ORDER BY sr DESC, freq DESC";
    const std::string gram = fmt::format("krec {}-gram pattern", n);
    try {
      for (const auto& r : st_.DB().Query(sql, min_frequency, min_success_rate)) {
        std::vector<std::string> vs;
        for (int i = 0; i < n; ++i) vs.push_back(r.Text(i));
        const int64_t freq = r.Int(n);
        const double raw = r.Double(n + 1), fail = r.Double(n + 2);
        const double diversity = std::min(1.0, static_cast<double>(r.Int(n + 3)) / 5);
        KrecPattern p{.PatternType = "verb_sequence",
                      .Frequency = freq,
                      .SuccessRate = raw * diversity,
                      .FailureRate = fail,
                      .CreatedAt = now,
                      .UpdatedAt = now};
        p.ID = fmt::format("p{}", n);
        std::string arrow;
        p.Verbs = "[";
        for (size_t i = 0; i < vs.size(); ++i) {
          p.ID += "_" + vs[i];
          p.Verbs += (i ? ",\"" : "\"") + vs[i] + "\"";
          arrow += (i ? " → " : "") + vs[i];
        }
        p.Verbs += "]";
        p.Description = fmt::format("{} (freq={}, success={:.0f}%, diversity={:.0f}%)", arrow, freq,
                                    p.SuccessRate * 100, diversity * 100);
        out.push_back(std::move(p));
      }
    } catch (const std::exception& e) {
      throw Error::Wrap(gram, e);
    }
  }
  for (const auto& p : out) {
    try {
      st_.DB().Exec(
          "INSERT INTO krec_patterns (id, pattern_type, description, frequency, success_rate, "
          "failure_rate, verbs, entity_kinds, template_id, created_at, updated_at) VALUES (?, ?, "
          "?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET frequency = "
          "excluded.frequency, success_rate = excluded.success_rate, failure_rate = "
          "excluded.failure_rate, description = excluded.description, updated_at = "
          "excluded.updated_at",
          p.ID, p.PatternType, p.Description, p.Frequency, p.SuccessRate, p.FailureRate, p.Verbs,
          p.EntityKinds, p.TemplateID, p.CreatedAt, p.UpdatedAt);
    } catch (const std::exception& e) {
      throw Error::Wrap("krec upsert pattern", e);
    }
  }
  return out;
}

std::vector<KrecPattern> ReceiptStore::ListKrecPatterns(int limit) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<KrecPattern> out;
  try {
    for (const auto& r : st_.DB().Query(
             "SELECT id, pattern_type, description, frequency, success_rate, failure_rate, verbs, "
             "entity_kinds, template_id, created_at, updated_at FROM krec_patterns ORDER BY "
             "frequency DESC LIMIT ?",
             orDefault(limit, 50)))
      out.push_back(patternRow(r));
  } catch (const std::exception& e) {
    throw Error::Wrap("krec list patterns", e);
  }
  return out;
}

SubgraphTemplate ReceiptStore::PatternToTemplate(KrecPattern& p, TemplateStore& library) {
  if (!p.TemplateID.empty()) return library.GetTemplate(p.TemplateID);
  std::vector<std::string> verbs;
  std::string why = "<nil>";
  try {
    verbs = nlohmann::json::parse(p.Verbs).get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    why = e.what();
    verbs.clear();
  }
  if (verbs.empty()) throw Error(fmt::format("pattern {}: cannot parse verbs: {}", p.ID, why));
  const std::string now = rfc3339(nowSeconds());
  SubgraphTemplate t{.ID = "krec_" + p.ID,
                     .Intent = p.Description,
                     .IntentNorm = IntentFingerprint(p.Description),
                     .Description = "Auto-generated from krec pattern " + p.ID,
                     .Version = 1,
                     .Confidence = p.SuccessRate,
                     .UsageCount = p.Frequency,
                     .SuccessRate = p.SuccessRate,
                     .Tags = verbs,
                     .CreatedAt = now,
                     .UpdatedAt = now};
  for (size_t i = 0; i < verbs.size(); ++i) {
    t.Slots.push_back({.ID = fmt::format("s{}_{}", i + 1, verbs[i]),
                       .Intent = verbs[i],
                       .IntentNorm = IntentFingerprint(verbs[i]),
                       .Role = "executor",
                       .Skills = {verbs[i]}});
    if (i > 0) t.Edges.push_back({t.Slots[i - 1].ID, t.Slots[i].ID, "depends_on"});
  }
  try {
    library.InsertTemplate(t);
  } catch (const std::exception& e) {
    throw Error::Wrap("insert pattern template", e);
  }
  {
    std::unique_lock lock(st_.Mutex());
    try {
      st_.DB().Exec("UPDATE krec_patterns SET template_id = ?, updated_at = ? WHERE id = ?", t.ID,
                    now, p.ID);
    } catch (const std::exception& e) {
      throw Error::Wrap("link pattern template", e);
    }
  }
  p.TemplateID = t.ID;
  return t;
}

}  // namespace velk::knowledge
