#include "cmd/velk/args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace velk::cmd {

std::vector<std::string> flagValues(const std::vector<std::string>& words, std::string_view flag,
                                    FlagForm form) {
  std::vector<std::string> out;
  std::string eq = std::string(flag) + "=";
  for (size_t i = 0; i < words.size(); i++) {
    const auto& w = words[i];
    if (form != kEqualsOnly && w == flag && i + 1 < words.size()) {
      out.push_back(words[++i]);
    } else if (form != kSeparatedOnly && w.rfind(eq, 0) == 0) {
      out.push_back(w.substr(eq.size()));
    }
  }
  return out;
}

std::optional<std::string> flagValue(const std::vector<std::string>& words, std::string_view flag,
                                     FlagForm form) {
  auto all = flagValues(words, flag, form);
  if (all.empty()) return std::nullopt;
  return all.back();
}

bool hasWord(const std::vector<std::string>& words, std::string_view word) {
  for (const auto& w : words) {
    if (w == word) return true;
  }
  return false;
}

std::optional<long long> parseInt(std::string_view s) {
  std::string t(s);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || end != t.c_str() + t.size() || std::isspace(static_cast<unsigned char>(t[0]))) {
    return std::nullopt;
  }
  return v;
}

std::optional<double> parseFloat(std::string_view s) {
  std::string t(s);
  if (t.empty() || std::isspace(static_cast<unsigned char>(t[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (errno != 0 || end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

std::string joinWords(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); i++) out += (i > from ? " " : "") + words[i];
  return out;
}

std::vector<std::string> tail(const std::vector<std::string>& words, size_t from) {
  if (from >= words.size()) return {};
  return {words.begin() + static_cast<long>(from), words.end()};
}

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t c = s.find(',', start);
    if (c == std::string_view::npos) c = s.size();
    out.emplace_back(s.substr(start, c - start));
    start = c + 1;
  }
  return out;
}

}  // namespace velk::cmd
