#include "internal/config/damaged.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/config_internal.h"

namespace velk::config {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the entry that starts at i: the first ',' or ']' outside strings and brackets,
// or the end of the text.
size_t entryEnd(std::string_view text, size_t i) {
  int depth = 0;
  JSONStructure structure;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (!structure.Outside(c)) continue;
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ']')) {
      return i;
    }
  }
  return i;
}

// Entry by entry, for a document that does not parse whole: a cut file or one bad entry
// costs only the entries it touches.
ArrayEntries splitDamaged(std::string_view text, size_t i) {
  ArrayEntries out;
  auto skip = [&] {
    while (i < text.size() && isBlank(text[i])) ++i;
  };
  if (i >= text.size() || text[i] != '[') {
    out.Problems.push_back("not a JSON array");
    return out;
  }
  ++i;
  for (size_t n = 1;; ++n) {
    skip();
    if (i >= text.size()) {
      out.Problems.push_back("the file ends before the list does");
      return out;
    }
    if (text[i] == ']') {
      ++i;
      skip();
      if (i < text.size()) out.Problems.push_back("text after the list");
      return out;
    }
    size_t end = entryEnd(text, i);
    std::string_view piece = text.substr(i, end - i);
    auto j = nlohmann::json::parse(piece, nullptr, /*allow_exceptions=*/false);
    const bool parsed = !j.is_discarded();
    if (parsed) out.Items.push_back(std::move(j));
    if (end >= text.size()) {
      out.Problems.push_back(parsed ? "the file ends before the list does"
                                    : fmt::format("the file ends inside entry {}", n));
      return out;
    }
    if (!parsed) out.Problems.push_back(fmt::format("entry {} is not valid JSON", n));
    i = end;
    if (i < text.size() && text[i] == ',') ++i;
  }
}

std::string describe(const std::vector<std::string>& problems) {
  std::string s = problems.front();
  if (problems.size() == 2) s += " and 1 more problem";
  if (problems.size() > 2) s += fmt::format(" and {} more problems", problems.size() - 1);
  return s;
}

}  // namespace

ArrayEntries splitJSONArray(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i == text.size()) return {};
  auto whole = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (whole.is_array()) {
    ArrayEntries out;
    for (auto& e : whole) out.Items.push_back(std::move(e));
    return out;
  }
  return splitDamaged(text, i);
}

std::string DamagedName(const std::string& path, std::time_t now) {
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path + ".damaged-" + stamp;
  std::string name = base;
  for (int n = 2; fs::Exists(name); ++n) name = fmt::format("{}-{}", base, n);
  return name;
}

std::string SetAsideDamaged(const std::string& path) {
  std::string aside = DamagedName(path, std::time(nullptr));
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    throw Errorf("rename {} to {}: {}", path, aside, std::strerror(errno));
  }
  return aside;
}

ArrayFileLoad LoadJSONArrayFile(const std::string& path, std::string_view tag,
                                const std::function<void(const nlohmann::json&)>& take) {
  ArrayFileLoad out;
  std::vector<std::string> problems;
  std::optional<std::string> text;
  try {
    text = fs::ReadFile(path);
  } catch (const std::exception& e) {
    problems.push_back(fmt::format("cannot be read: {}", e.what()));
  }
  if (text) {
    ArrayEntries entries = splitJSONArray(*text);
    problems = std::move(entries.Problems);
    for (size_t i = 0; i < entries.Items.size(); ++i) {
      try {
        take(entries.Items[i]);
        ++out.Kept;
      } catch (const std::exception& e) {
        problems.push_back(fmt::format("an entry cannot be used: {}", e.what()));
      }
    }
  }
  if (problems.empty()) return out;
  out.Damaged = true;
  const std::string what = describe(problems);
  try {
    out.Aside = SetAsideDamaged(path);
  } catch (const std::exception& e) {
    log::ErrLinef(
        "{} WARN: {} is damaged ({}); kept {} readable entries; it could not be set aside ({}), "
        "so it stays as it is and is not rewritten",
        tag, path, what, out.Kept, e.what());
    return out;
  }
  log::ErrLinef(
      "{} WARN: {} is damaged ({}); kept {} readable entries; the damaged file is kept as {}", tag,
      path, what, out.Kept, out.Aside);
  return out;
}

}  // namespace velk::config
