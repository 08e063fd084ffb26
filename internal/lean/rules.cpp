#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/lean/lean.h"

namespace velk::lean {
namespace {

namespace stdfs = std::filesystem;

std::shared_ptr<const re2::RE2> compile(std::string_view pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  return std::make_shared<const re2::RE2>(std::string(pattern), o);
}

std::shared_ptr<const re2::RE2> builtin(std::string_view pattern) {
  auto re = compile(pattern);
  if (!re->ok()) std::abort();  // a fixed pattern of ours
  return re;
}

struct Row {
  const char* name;
  const char* match;
  std::vector<const char*> drop;
  int lines;
  bool tail;
  int cols;
  bool failures;
};

const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {"git-log",
       R"((^|\s)git\s+log\b)",
       {R"(^\s*$)", R"(^Date:\s+)", R"(^Author:\s+)"},
       25,
       false,
       140,
       false},
      {"git-status",
       R"((^|\s)git\s+status\b)",
       {R"(^\s*$)", R"(^\s*\(use ".*")", "^On branch "},
       40,
       false,
       160,
       false},
      {"git-diff",
       R"((^|\s)git\s+diff\b)",
       {R"(^index [0-9a-f]+\.\.[0-9a-f]+)", R"(^\s*$)"},
       200,
       false,
       200,
       false},
      {"ls", R"((^|\s)ls\s)", {}, 60, false, 200, false},
      {"find", R"((^|\s)find\s)", {R"(^find:\s+.*Permission denied)"}, 100, false, 240, false},
      {"tree", R"((^|\s)tree\b)", {}, 80, false, 200, false},
      {"grep", R"((^|\s)grep\s)", {R"(^grep:\s+.*Is a directory$)"}, 60, false, 0, false},
      {"rg", R"((^|\s)rg\b)", {}, 80, false, 0, false},
      {"npm",
       R"((^|\s)(npm|pnpm|yarn)\s)",
       {R"(^\s*$)", "^npm warn ", R"(^\s*\d+\s+packages?\s+in\s+)", R"(^\s+at\s+)", "^npm notice "},
       60,
       true,
       200,
       false},
      {"pip",
       R"((^|\s)pip\s)",
       {R"(^\s*$)", "^Requirement already satisfied:", "^Collecting ", "^Downloading ",
        R"(\[notice\])"},
       50,
       true,
       200,
       false},
      {"cargo",
       R"((^|\s)cargo\s+(build|check|run|install)\b)",
       {R"(^\s+Compiling )", R"(^\s+Updating crates.io index)", R"(^\s+Downloaded )"},
       50,
       true,
       200,
       false},
      {"go-build", R"((^|\s)go\s+(build|install|run|vet)\b)", {}, 40, true, 240, false},
      {"pytest",
       R"((^|\s)pytest\b)",
       {R"(^\s*=+\s*test session starts)", "^platform ",
        "^cachedir:", "^rootdir:", "^plugins:", "^collected "},
       120,
       true,
       240,
       true},
      {"go-test",
       R"((^|\s)go\s+test\b)",
       {"^=== RUN", "^=== PAUSE", "^=== CONT", "^--- PASS:", R"(^ok\s)"},
       120,
       true,
       240,
       true},
      {"docker-ps", R"((^|\s)docker\s+ps\b)", {}, 30, false, 220, false},
      {"docker-logs", R"((^|\s)docker\s+logs\b)", {}, 50, true, 300, false},
      {"kubectl-get", R"((^|\s)kubectl\s+(get|describe)\b)", {}, 60, false, 240, false},
      {"ps", R"((^|\s)ps(\s|$))", {}, 40, false, 240, false},
      {"df", R"((^|\s)df(\s|$))", {}, 20, false, 160, false},
      {"du", R"((^|\s)du\s)", {}, 30, false, 200, false},
      {"default-cap", nullptr, {}, 400, false, 400, false},
  };
  return rows;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return std::string(s.substr(a, b - a));
}

bool boolValue(std::string v) {
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// An optional sign and the digits at the start; anything else gives 0. Saturates rather than
// overflowing on absurd values.
int intValue(std::string_view v) {
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  long long n = 0;
  for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); i++) {
    n = std::min<long long>(n * 10 + (v[i] - '0'), 1LL << 31);
  }
  n = std::min<long long>(n, 0x7fffffff);
  return static_cast<int>(neg ? -n : n);
}

bool ruleFile(const std::string& name) {
  return name.ends_with(".rules") || name.ends_with(".lean");
}

}  // namespace

Lines keepFailureBlocks(Lines lines) {
  size_t n = lines.size();
  std::vector<bool> keep(n, false);
  bool any = false;
  for (size_t j = 0; j < n; j++) {
    if (!hasFailureMarker(lines[j])) continue;
    any = true;
    for (size_t k = j >= 3 ? j - 3 : 0; k <= std::min(n - 1, j + 3); k++) keep[k] = true;
  }
  if (!any) return lines;
  Lines out;
  for (size_t i = 0; i < n; i++) {
    if (keep[i]) {
      out.push_back(std::move(lines[i]));
    } else if (i == 0 || keep[i - 1]) {
      out.emplace_back("… (passing/setup output elided) …");
    }
  }
  return out;
}

std::vector<Rule> BuiltinRules() {
  std::vector<Rule> out;
  for (const auto& row : table()) {
    Rule r{.Name = row.name,
           .Match = row.match ? builtin(row.match) : nullptr,
           .StripANSI = true,
           .Lines = row.lines,
           .Tail = row.tail,
           .Cols = row.cols};
    for (const char* d : row.drop) r.Drop.push_back(builtin(d));
    if (row.failures) r.Reduce = keepFailureBlocks;
    out.push_back(std::move(r));
  }
  return out;
}

Rule parseRule(std::string_view text) {
  Rule r;
  std::vector<std::string> drops;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = trim(text.substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) throw Errorf("missing ':' in line {}", Quote(line));
    std::string key = trim(std::string_view(line).substr(0, colon));
    std::string value = trim(std::string_view(line).substr(colon + 1));
    if (key == "name") {
      r.Name = value;
    } else if (key == "match") {
      auto re = compile(value);
      if (!re->ok()) throw Errorf("bad match regex {}: {}", Quote(value), re->error());
      r.Match = re;
    } else if (key == "strip_ansi") {
      r.StripANSI = boolValue(value);
    } else if (key == "drop") {
      drops.push_back(value);
    } else if (key == "lines") {
      r.Lines = intValue(value);
    } else if (key == "tail") {
      r.Tail = boolValue(value);
    } else if (key == "cols") {
      r.Cols = intValue(value);
    } else {
      throw Errorf("unknown key {}", Quote(key));
    }
  }
  if (r.Name.empty()) throw Error("rule missing required 'name'");
  for (const auto& d : drops) {
    auto re = compile(d);
    if (!re->ok()) throw Errorf("bad drop regex {}: {}", Quote(d), re->error());
    r.Drop.push_back(re);
  }
  return r;
}

Loaded LoadOverlay(const std::string& folder) {
  Loaded out;
  if (folder.empty()) return out;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      out.Errors.push_back("read overlay dir " + folder + ": " + ec.message());
    }
    return out;
  }
  std::vector<stdfs::directory_entry> entries;
  for (const auto& e : it) entries.push_back(e);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    if (e.is_directory(ec) || !ruleFile(name)) continue;
    auto text = fs::ReadFile(e.path().string());
    if (!text) {
      out.Errors.push_back("read " + name + ": cannot read file");
      continue;
    }
    try {
      out.Rules.push_back(parseRule(*text));
    } catch (const std::exception& err) {
      out.Errors.push_back("parse " + name + ": " + err.what());
    }
  }
  std::stable_sort(out.Rules.begin(), out.Rules.end(),
                   [](const Rule& a, const Rule& b) { return a.Name < b.Name; });
  return out;
}

Loaded LoadFromDefaultLocations(bool include_cwd) {
  Loaded out;
  auto add = [&out](Loaded l) {
    for (auto& r : l.Rules) out.Rules.push_back(std::move(r));
    for (auto& e : l.Errors) out.Errors.push_back(std::move(e));
  };
  if (const char* home = std::getenv("HOME"); home && *home) {
    add(LoadOverlay(fs::Join(fs::Join(home, ".velk"), "lean.d")));
  }
  if (include_cwd) {
    std::error_code ec;
    auto cwd = stdfs::current_path(ec);
    if (!ec) add(LoadOverlay(fs::Join(fs::Join(cwd.string(), ".velk"), "lean.d")));
  }
  return out;
}

std::vector<Rule> MergedRules(std::vector<Rule> user) {
  for (auto& r : BuiltinRules()) user.push_back(std::move(r));
  return user;
}

}  // namespace velk::lean
