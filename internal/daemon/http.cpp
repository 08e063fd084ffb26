#include "internal/daemon/http.h"

#include "internal/daemon/before_body.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace velk::daemon {
namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: "+" is a blank, bad escapes are kept as they are.
std::string queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && unhex(s[i + 1]) >= 0 && unhex(s[i + 2]) >= 0) {
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escaped(std::string text) {
  // Most answers have nothing to escape: they keep their text, with no second copy.
  // One pass over the bytes (find_first_of calls memchr on its set for every byte).
  if (std::none_of(text.begin(), text.end(),
                   [](char ch) { return ch == '<' || ch == '>' || ch == '&'; })) {
    text += '\n';
    return text;
  }
  std::string out = EscapeHTMLInJSON(text);
  out += '\n';
  return out;
}

// The library's compact text of a value, invalid UTF-8 replaced: what every answer is.
template <typename J>
std::string dumped(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A string as the library writes it. Printable ASCII without a quote or backslash, what keys
// and most values are, stands as it is; anything else is left to the library.
template <typename J>
void appendString(std::string& out, const std::string& s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += dumped(J(s));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

template <typename T>
void appendNumber(std::string& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The same text as dump, written straight into one string: the library's serializer goes
// through an output adapter a character at a time and decodes UTF-8 in every string, which
// cost more than building the value. Floats (their shortest form) and the rare kinds are
// still written by the library.
template <typename J>
void appendJSON(std::string& out, const J& v) {
  using value_t = nlohmann::json::value_t;
  switch (v.type()) {
    case value_t::object: {
      out += '{';
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        if (it != v.cbegin()) out += ',';
        appendString<J>(out, it.key());
        out += ':';
        appendJSON(out, it.value());
      }
      out += '}';
      return;
    }
    case value_t::array: {
      out += '[';
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        if (it != v.cbegin()) out += ',';
        appendJSON(out, *it);
      }
      out += ']';
      return;
    }
    case value_t::string:
      appendString<J>(out, v.template get_ref<const std::string&>());
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      appendNumber(out, v.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      appendNumber(out, v.template get<uint64_t>());
      return;
    case value_t::null:
      out += "null";
      return;
    default:
      out += dumped(v);
  }
}

template <typename J>
std::string encode(const J& value) {
  // Room for most answers (and the line feed after them) from the start: growing the text as
  // it is written cost as much as writing it.
  std::string out;
  out.reserve(1024);
  appendJSON(out, value);
  return escaped(std::move(out));
}

std::vector<std::pair<const Sentinel*, int>>& errorTable() {
  static std::vector<std::pair<const Sentinel*, int>> table;
  return table;
}

}  // namespace

ordered_json APIError::ToJSON() const {
  ordered_json j = ordered_json::object();
  j["message"] = Message;
  if (!Suggestion.empty()) j["suggestion"] = Suggestion;
  if (!Example.empty()) j["example"] = Example;
  if (!DocURL.empty()) j["doc_url"] = DocURL;
  return j;
}

std::string Request::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::string Request::PathValue(std::string_view name) const {
  auto it = PathValues.find(name);
  return it == PathValues.end() ? std::string() : it->second;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view q = RawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    if (queryUnescape(part.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : queryUnescape(part.substr(eq + 1));
  }
  return std::nullopt;
}

BodyFile::~BodyFile() {
  if (!Path.empty()) ::unlink(Path.c_str());
}

std::string Request::BodyText() const {
  if (!BodyOnDisk) return Body;
  std::optional<std::string> data = fs::ReadFile(BodyOnDisk->Path);
  if (!data) throw Error("request body: " + BodyOnDisk->Path + " is gone");
  return std::move(*data);
}

json Request::JSON() const {
  try {
    if (BodyOnDisk) return ParseJSON(BodyText());
    return ParseJSON(Body);
  } catch (const Error& e) {
    throw HTTPError(400, e.what());
  } catch (const json::exception& e) {
    throw HTTPError(400, std::string("bad json: ") + e.what());
  }
}

bool BoolMember(const json& body, const char* name, bool def) {
  if (!body.is_object()) return def;
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return def;
  if (!it->is_boolean()) throw HTTPError(400, std::string(name) + " must be a boolean");
  return it->get<bool>();
}

void Response::Set(std::string name, std::string value) {
  for (auto& [k, v] : Header) {
    if (EqualFoldASCII(k, name)) {
      v = std::move(value);
      return;
    }
  }
  Header.emplace_back(std::move(name), std::move(value));
}

std::string EncodeJSON(const json& value) { return encode(value); }
std::string EncodeJSON(const ordered_json& value) { return encode(value); }

void Response::JSON(int status, const json& value) {
  Set("Content-Type", "application/json");
  Status = status;
  Body = encode(value);
}

void Response::JSON(int status, const ordered_json& value) {
  Set("Content-Type", "application/json");
  Status = status;
  Body = encode(value);
}

void Response::JSONText(int status, std::string text) {
  Set("Content-Type", "application/json");
  Status = status;
  Body = escaped(std::move(text));
}

void Response::Error(int status, const APIError& e) { JSON(status, e.ToJSON()); }

void Response::Text(int status, std::string text, std::string content_type) {
  Set("Content-Type", std::move(content_type));
  Status = status;
  Body = std::move(text);
}

void RegisterErrorStatus(const Sentinel& s, int status) {
  for (auto& [sent, st] : errorTable()) {
    if (sent == &s) {
      st = status;
      return;
    }
  }
  errorTable().emplace_back(&s, status);
}

int StatusForError(const std::exception& e) {
  if (const auto* h = dynamic_cast<const HTTPError*>(&e)) return h->Status();
  for (const auto& [s, status] : errorTable()) {
    if (Is(e, *s)) return status;
  }
  return 500;
}

namespace {

// A route pattern's method and path segments; "{name}" matches one non-empty segment.
struct pattern {
  std::string Method;
  std::vector<std::string> Segments;
  // The text before the first "{name}" (all of it when there is none), which every path the
  // pattern matches starts with: most rules are told from a request by this one comparison.
  std::string Literal{};
};

bool wildSegment(std::string_view s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }

std::vector<std::string> segmentsOf(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = std::min(path.find('/', at), path.size());
    out.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

pattern parsePattern(std::string_view p) {
  size_t sp = p.find(' ');
  pattern out{std::string(p.substr(0, sp)), segmentsOf(p.substr(sp + 1))};
  for (size_t i = 0; i < out.Segments.size() && !wildSegment(out.Segments[i]); i++) {
    out.Literal += out.Segments[i];
    if (i + 1 < out.Segments.size()) out.Literal += '/';
  }
  return out;
}

// Walks the path's segments in place: this runs for every rule on every request.
bool matches(const pattern& p, std::string_view method, std::string_view path) {
  if (p.Method != method || !path.starts_with(p.Literal)) return false;
  size_t at = 0, i = 0;
  for (;;) {
    if (i == p.Segments.size()) return false;
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view seg = path.substr(at, slash - at);
    const auto& want = p.Segments[i++];
    const bool wild = wildSegment(want);
    if (wild ? seg.empty() : want != seg) return false;
    if (slash == path.size()) break;
    at = slash + 1;
  }
  return i == p.Segments.size();
}

struct bodyRule {
  pattern Pattern;
  BodyLimitRule Rule;
};

std::vector<bodyRule>& bodyRules() {
  static std::vector<bodyRule> rules;
  return rules;
}

std::vector<pattern>& rootOnlyRules() {
  static std::vector<pattern> rules;
  return rules;
}

struct beforeBodyRule {
  pattern Pattern;
  BeforeBodyCheck Check;
};

std::vector<beforeBodyRule>& beforeBodyRules() {
  static std::vector<beforeBodyRule> rules;
  return rules;
}

}  // namespace

void RegisterBodyLimit(std::string_view p, size_t limit, std::string message) {
  bodyRules().push_back({parsePattern(p), BodyLimitRule{limit, std::move(message)}});
}

const BodyLimitRule* BodyLimitFor(std::string_view method, std::string_view path) {
  for (const auto& r : bodyRules()) {
    if (matches(r.Pattern, method, path)) return &r.Rule;
  }
  return nullptr;
}

void RegisterRootOnly(std::string_view p) { rootOnlyRules().push_back(parsePattern(p)); }

bool RootOnly(std::string_view method, std::string_view path) {
  return std::any_of(rootOnlyRules().begin(), rootOnlyRules().end(),
                     [&](const pattern& p) { return matches(p, method, path); });
}

void RegisterBeforeBody(std::string_view p, BeforeBodyCheck check) {
  beforeBodyRules().push_back({parsePattern(p), std::move(check)});
}

std::optional<Response> CheckBeforeBody(const Request& req) {
  if (beforeBodyRules().empty()) return std::nullopt;
  for (const auto& r : beforeBodyRules()) {
    if (matches(r.Pattern, req.Method, req.Path)) return r.Check(req);
  }
  return std::nullopt;
}

}  // namespace velk::daemon
