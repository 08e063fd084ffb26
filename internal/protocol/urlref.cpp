#include "internal/protocol/urlref.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace velk::protocol {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string escapeError(std::string_view s, size_t i) {
  return "invalid URL escape " + Quote(s.substr(i, 3));
}

// Percent escapes must be complete; in a host, only characters a host may hold are taken.
std::optional<std::string> checkEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return escapeError(s, i);
      i += 2;
      continue;
    }
    if (!host || static_cast<unsigned char>(c) >= 0x80) continue;
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos) continue;
    return "invalid character " + Quote(std::string_view(&s[i], 1)) + " in host name";
  }
  return std::nullopt;
}

bool validPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

std::optional<std::string> checkAuthority(std::string_view auth) {
  size_t at = auth.rfind('@');
  std::string_view host = auth;
  if (at != std::string_view::npos) {
    for (char c : auth.substr(0, at)) {
      if (isAlpha(c) || isDigit(c)) continue;
      if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos)
        return "net/url: invalid userinfo";
    }
    host = auth.substr(at + 1);
  }
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view port = host.substr(close + 1);
    if (!validPort(port)) return fmt::format("invalid port {} after host", Quote(port));
    return checkEscapes(host.substr(1, close - 1), false);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validPort(host.substr(colon)))
    return fmt::format("invalid port {} after host", Quote(host.substr(colon)));
  return checkEscapes(host, true);
}

std::optional<std::string> reason(std::string_view raw) {
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "net/url: invalid control character in URL";
  }
  std::string_view rest = raw, fragment;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto e = checkEscapes(fragment, false)) return e;
  // The scheme: letters first, then letters, digits, "+", "-" or ".", then ":".
  std::string_view scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    if (!scheme.empty()) return std::nullopt;  // opaque, as in "mailto:x@y"
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos)
      return "first path segment in URL cannot contain colon";
  }
  if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    if (auto e = checkAuthority(auth.substr(0, slash))) return e;
  }
  return checkEscapes(rest, false);
}

}  // namespace

std::optional<std::string> CheckURLReference(std::string_view href) {
  auto r = reason(href);
  if (!r) return std::nullopt;
  return fmt::format("parse {}: {}", Quote(href), *r);
}

}  // namespace velk::protocol
