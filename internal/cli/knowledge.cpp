#include "internal/cli/knowledge.h"

#include <charconv>
#include <map>
#include <optional>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/cli/help.h"
#include "internal/cli/render.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;
using Args = std::vector<std::string>;

constexpr const char* kPublishUsage =
    "usage: velk knowledge publish --title \"...\" --tags a,b \"content\"";

std::string joined(const Args& a, size_t from) {
  std::string out;
  for (size_t i = from; i < a.size(); ++i) out += (i > from ? " " : "") + a[i];
  return out;
}

// Cut with "…" only while the truncation switch is on.

std::string bytes(const std::string& s, size_t n) { return std::string(utf8Prefix(s, n)); }

// Prints the body itself in machine mode, or when it is not what render expects.
template <class F>
void show(const Client& c, const std::string& body, F render) {
  const std::string raw = std::string(TrimSpace(body)) + "\n";
  if (c.JSONOutput) return Out(raw);
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !render(j)) Out(raw);
}

std::optional<int> positive(const std::string& v) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

void Client::KnowledgeList(int limit) const {
  show(*this, get("/api/knowledge/feed?limit=" + std::to_string(limit)), [](const json& j) {
    if (!j.is_object()) return false;
    const json graphs = j.value("graphs", json::array());
    if (!graphs.is_array()) return false;
    const int64_t count = integerMember(j, "count");
    Outf("\33[1;36mKnowledge DAG\33[0m  {} graph(s)\n", count);
    if (count == 0) {
      Out("  No knowledge graphs yet.\n");
      Out("  Publish one: velk knowledge publish --title \"...\" --tags a,b \"content\"\n");
      return true;
    }
    int i = 0;
    for (const auto& g : graphs) {
      if (!g.is_object()) continue;
      std::string peer = stringMember(g, "peer_id");
      if (peer.size() > 8) peer = "..." + peer.substr(peer.size() - 6);
      Outf("  {}. \33[33m{}\33[0m  nodes={} edges={}  src={}  peer={}  {}\n", ++i,
           bytes(stringMember(g, "id"), 8), integerMember(g, "node_count"),
           integerMember(g, "edge_count"), stringMember(g, "source_type"), peer,
           bytes(stringMember(g, "created_at"), 10));
    }
    return true;
  });
}

void Client::KnowledgeShow(std::string_view id) const {
  show(*this, get("/api/knowledge/" + PathEscape(id)), [](const json& j) {
    if (!j.is_object() || !j.contains("graph") || !j["graph"].is_object()) return false;
    const json& g = j["graph"];
    std::string peer = stringMember(g, "peer_id");
    if (peer.size() > 12) peer = peer.substr(0, 6) + "..." + peer.substr(peer.size() - 6);
    Outf("\33[1;36mGraph\33[0m {}\n", stringMember(g, "id"));
    Outf("  source: {}  peer: {}  created: {}\n", stringMember(g, "source_type"), peer,
         stringMember(g, "created_at"));
    Outf("  nodes: {}  edges: {}\n", integerMember(g, "node_count"),
         integerMember(g, "edge_count"));
    auto listOf = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_array() ? *it : json::array();
    };
    const json nodes = listOf("nodes"), edges = listOf("edges"), anchors = listOf("anchors");
    // Edges name nodes by their ids; the lines show the local ids the node lines use.
    std::map<std::string, std::string> local;
    for (const auto& n : nodes) {
      if (n.is_object()) local[stringMember(n, "id")] = stringMember(n, "local_id");
    }
    auto end = [&](const json& e, const char* k) {
      const std::string id = stringMember(e, k);
      auto it = local.find(id);
      return it == local.end() || it->second.empty() ? id : it->second;
    };
    if (!nodes.empty()) Out("\n");
    for (const auto& n : nodes) {
      if (!n.is_object()) continue;
      Outf("  \33[33m[{}]\33[0m {}  (type={}", stringMember(n, "local_id"),
           stringMember(n, "intent"), stringMember(n, "node_type"));
      if (!stringMember(n, "skills").empty()) Outf(", skills={}", stringMember(n, "skills"));
      Out(")\n");
      if (!stringMember(n, "content").empty())
        Outf("    {}\n", ttyCut(stringMember(n, "content"), 80));
    }
    if (!edges.empty()) Out("\n");
    for (const auto& e : edges) {
      if (!e.is_object()) continue;
      Outf("  \33[34m{} → {}\33[0m ({})\n", end(e, "source_id"), end(e, "target_id"),
           stringMember(e, "edge_type"));
    }
    if (!anchors.empty()) Out("\n");
    for (const auto& a : anchors) {
      if (!a.is_object()) continue;
      Outf("  \33[35m⚓ {}\33[0m  type={}", stringMember(a, "uri"), stringMember(a, "anchor_type"));
      if (!stringMember(a, "label").empty()) Outf("  {}", stringMember(a, "label"));
      Out("\n");
    }
    return true;
  });
}

void Client::KnowledgeSearch(std::string_view query) const {
  show(*this, post("/api/knowledge/search", {{"query", query}, {"max_results", 20}}),
       [&](const json& j) {
         if (!j.is_array()) return false;
         Outf("\33[1;36mKnowledge Search\33[0m  q={}  {} node(s)\n", Quote(query), j.size());
         if (j.empty()) {
           Out("  No matching nodes.\n");
           return true;
         }
         int i = 0;
         for (const auto& n : j) {
           if (!n.is_object()) continue;
           Outf("  {}. \33[33m{}\33[0m  graph={}  type={}\n", ++i, stringMember(n, "intent"),
                bytes(stringMember(n, "graph_id"), 8), stringMember(n, "node_type"));
           if (!stringMember(n, "skills").empty())
             Outf("     skills: {}\n", stringMember(n, "skills"));
           if (!stringMember(n, "content").empty())
             Outf("     {}\n", ttyCut(stringMember(n, "content"), 70));
         }
         return true;
       });
}

void Client::KnowledgePublish(std::string_view title, std::string_view content,
                              const std::optional<std::vector<std::string>>& tags) const {
  json body{{"title", title}, {"content", content}, {"tags", nullptr}};
  if (tags) body["tags"] = *tags;
  show(*this, post("/api/knowledge/publish", body), [&](const json& j) {
    if (!j.is_object()) return false;
    if (j.contains("published") && j["published"] == false) {
      Outf("Not published: {}\n", stringMember(j, "reason"));
      return true;
    }
    Outf("\33[1;32m✓ Published\33[0m  graph={}\n", stringMember(j, "graph_id"));
    if (!title.empty()) Outf("  title: {}\n", title);
    if (tags && !tags->empty()) {
      std::string t;
      for (size_t i = 0; i < tags->size(); ++i) t += (i ? ", " : "") + (*tags)[i];
      Outf("  tags: {}\n", t);
    }
    return true;
  });
}

void Client::FindAgent(std::string_view q) const {
  show(*this, post("/api/knowledge/findagent", {{"query", q}, {"max_results", 10}}),
       [](const json& j) {
         // An object (another language, or every match below the threshold) prints as it came.
         if (!j.is_array()) return false;
         if (j.empty()) {
           Out("No results found.\n");
           return true;
         }
         Outf("\033[1m{} results:\033[0m\n", j.size());
         int i = 0;
         for (const auto& r : j) {
           ++i;
           if (!r.is_object()) continue;
           Outf("  {}. \033[36m{}\033[0m (score: {}", i, field(r, "intent"),
                fmtScore(r.value("score", json())));
           if (const std::string trust = field(r, "poi_trust"); !trust.empty()) {
             Outf(", trust: {}", trust);
           }
           Out(")\n");
           if (const std::string d = field(r, "description"); !d.empty()) {
             Outf("     {}\n", ttyCut(d, 70));
           }
         }
         return true;
       });
}

namespace {

const json& answerMember(const json& j, const char* k) {
  static const json none;
  if (!j.is_object()) return none;
  auto it = j.find(k);
  return it == j.end() ? none : *it;
}

void showPlan(const json& j) {
  Out("\033[1;36mOrchestration Plan\033[0m\n");
  if (j.contains("detected_lang")) Outf("  Language: {}\n", vMember(j, "detected_lang"));
  if (const std::string hint = field(j, "english_hint"); !hint.empty()) {
    Outf("  Hint: {}\n", hint);
  }
  // A warning the user must see before acting on the plan, with what it is about.
  if (const std::string w = field(j, "warning"); !w.empty())
    Outf("  \033[33mWarning: {}\033[0m\n", w);
  if (const json& ops = answerMember(j, "dangerous_ops"); ops.is_array()) {
    for (const auto& op : ops) {
      if (!op.is_object()) continue;
      Outf("    ⚠ {} {} (failure rate {})\n", field(op, "verb"), field(op, "entity_name"),
           fmtScore(op.value("failure_rate", json())));
    }
  }
  if (const json& best = answerMember(j, "best_template"); best.is_object()) {
    Outf("\n  \033[1mBest Match:\033[0m {}\n", field(best, "intent"));
    if (const std::string d = field(best, "description"); !d.empty()) Outf("  {}\n", d);
    Outf("  Template: {}  (score: {}, trust: {})\n", field(best, "template_id"),
         fmtScore(best.value("score", json())), field(best, "poi_trust"));
    if (const json& slots = answerMember(best, "slot_bindings");
        slots.is_array() && !slots.empty()) {
      Outf("\n  \033[1mSlots ({}):\033[0m\n", slots.size());
      int i = 0;
      for (const auto& b : slots) {
        ++i;
        if (!b.is_object()) continue;
        const std::string mode = field(b, "mode");
        Outf("    {}. {} {} [{}]", i, mode == "self" ? "👤" : "🌐", field(b, "slot_label"), mode);
        if (const std::string uri = field(b, "agent_uri"); !uri.empty()) {
          Outf(" → \033[33m{}\033[0m", uri);
        }
        if (const std::string why = field(b, "reason"); !why.empty()) Outf(" ({})", why);
        Out("\n");
      }
    }
    if (const json& edges = answerMember(best, "edges"); edges.is_array() && !edges.empty()) {
      Out("\n  \033[1mDependencies:\033[0m\n");
      for (const auto& e : edges) {
        if (!e.is_object()) continue;
        Outf("    {} → {} ({})\n", field(e, "from"), field(e, "to"), field(e, "type"));
      }
    }
  }
  if (j.contains("outsource_slots")) {
    Outf("\n  Summary: {} outsourced, {} self\n", field(j, "outsource_slots"),
         field(j, "self_slots"));
  }
  if (const json& results = answerMember(j, "results"); results.is_array() && results.size() > 1) {
    Outf("\n  \033[1mOther matches ({}):\033[0m\n", results.size() - 1);
    for (size_t i = 1; i < results.size(); ++i) {
      const json& r = results[i];
      if (!r.is_object()) continue;
      Outf("    {}. {} (score: {})\n", i + 1, field(r, "intent"),
           fmtScore(r.value("score", json())));
    }
  }
}

}  // namespace

void Client::Orchestrate(std::string_view q) const {
  show(*this, post("/api/knowledge/findagent/orchestrate", {{"query", q}, {"max_results", 10}}),
       [](const json& j) {
         if (!j.is_object()) return false;
         showPlan(j);
         return true;
       });
}

void Client::Search(std::string_view q) const {
  show(*this, get("/api/search?q=" + QueryEscape(q)), [](const json& j) {
    if (!j.is_object()) return false;
    const json& results = answerMember(j, "results");
    if (!results.is_null() && !results.is_array()) return false;
    const size_t n = results.is_array() ? results.size() : 0;
    Outf("\33[1;36mVelmora Search\33[0m  q={}  {} result(s)  ({})\n",
         Quote(stringMember(j, "query")), n, stringMember(j, "elapsed"));
    if (n == 0) {
      Out("  No results found.\n");
      Out("  Try broader terms, or use: velk discover <query>\n");
      return true;
    }
    for (size_t i = 0; i < n; ++i) {
      const json& r = results[i];
      const std::string type = stringMember(r, "type");
      const char* label = type == "task"        ? "[task]"
                          : type == "knowledge" ? "[knowledge]"
                                                : "[agent]";
      Outf("  [{}] {:<12} {}", i + 1, label, stringMember(r, "name"));
      if (const double score = numberMember(r, "score"); score > 0) Outf("  ({:.2f})", score);
      Out("\n");
      if (const std::string d = stringMember(r, "description"); !d.empty()) {
        Outf("       {}\n", ttyCut(d, 70));
      }
      if (const json& skills = answerMember(r, "skills"); skills.is_array() && !skills.empty()) {
        std::string t;
        for (const auto& s : skills)
          t += (t.empty() ? "" : ", ") + (s.is_string() ? s.get<std::string>() : s.dump());
        Outf("       tags: {}\n", t);
      }
      if (type == "task" && !stringMember(r, "status").empty()) {
        Outf("       status: {}  reward: {} Shell\n", stringMember(r, "status"),
             integerMember(r, "reward"));
      }
    }
    return true;
  });
}

void HandleKnowledgeSubcommand(Client& c, const Args& a) {
  const std::string& w = a.at(0);
  if (w == "help") return Out(UsageText() + "\n");
  if (w == "list" || w == "feed") {
    int limit = 20;
    for (size_t i = 1; i + 1 < a.size(); ++i) {
      if (a[i] == "--limit" || a[i] == "-n") {
        if (auto n = positive(a[i + 1])) limit = *n;
      }
    }
    return c.KnowledgeList(limit);
  }
  if (w == "show" || w == "get") {
    if (a.size() < 2) throw Error("usage: velk knowledge show <id>");
    return c.KnowledgeShow(a[1]);
  }
  if (w == "search") {
    const std::string q = joined(a, 1);
    if (q.empty()) throw Error("usage: velk knowledge search <query>");
    return c.KnowledgeSearch(q);
  }
  if (w == "find" || w == "findagent" || w == "orchestrate") {
    const std::string q = joined(a, 1);
    if (q.empty()) {
      throw Error(std::string("usage: velk knowledge ") +
                  (w == "orchestrate" ? "orchestrate" : "find") + " <query>");
    }
    return w == "orchestrate" ? c.Orchestrate(q) : c.FindAgent(q);
  }
  if (w == "publish") {
    std::string title;
    std::optional<std::vector<std::string>> tags;
    Args words;
    auto split = [](const std::string& v) {
      std::vector<std::string> out;
      size_t at = 0;
      for (;;) {
        size_t comma = v.find(',', at);
        out.push_back(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) return out;
        at = comma + 1;
      }
    };
    for (size_t i = 1; i < a.size(); ++i) {
      const std::string& x = a[i];
      if (x.starts_with("--title=")) {
        title = x.substr(8);
      } else if (x == "--title" && i + 1 < a.size()) {
        title = a[++i];
      } else if (x.starts_with("--tags=")) {
        tags = split(x.substr(7));
      } else if (x == "--tags" && i + 1 < a.size()) {
        tags = split(a[++i]);
      } else {
        words.push_back(x);
      }
    }
    const std::string content = joined(words, 0);
    if (content.empty()) throw Error(kPublishUsage);
    return c.KnowledgePublish(title, content, tags);
  }
  throw Error("unknown knowledge sub-command: " + w +
              "\n  Run 'velk knowledge' to see available commands");
}

}  // namespace velk::cli
