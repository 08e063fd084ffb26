#include <re2/re2.h>

#include "internal/base/strings.h"
#include "internal/crypto/sha256.h"
#include "internal/lean/lean.h"

namespace velk::lean {
namespace {

// Byte-wise matching: raw output need not be UTF-8, and every engine pattern is ASCII.
const RE2& compiled(std::string_view pattern) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  auto* re = new RE2(std::string(pattern), o);  // lives for the process
  if (!re->ok()) std::abort();                  // a fixed pattern of ours: a programming error
  return *re;
}

const RE2& escapePattern() {
  static const RE2& re = compiled(R"(\x1b\[[0-9;?]*[ -/]*[@-~])");
  return re;
}

const RE2& progressPattern() {
  static const RE2& re = compiled(
      R"(^\s*(\d+(\.\d+)?\s*%|[\[#=>\-]{3,}\s*\d+\s*%|Downloading|Resolving deltas:|Receiving objects:))");
  return re;
}

// The seven variable-token patterns as one alternation: one scan per token.
const RE2& variablePattern() {
  static const RE2& re = compiled(
      R"((?:^[\w@.\-/]+@[\w.\-]+$)|(?:^[\w./@-]*\d+(\.\d+)+[\w./@-]*$)|(?:^[/.~][\w./-]+$))"
      R"(|(?:^[0-9a-f]{7,}$)|(?:^-?\d+(\.\d+)?[a-zA-Z%]*$)|(?:^\d{1,3}(\.\d{1,3}){3}(:\d+)?$))"
      R"(|(?:^https?://))");
  return re;
}

// Length of a Unicode white-space character at s[i] (UTF-8), 0 when there is none.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = s[i + 1];
    return (d == 0x85 || d == 0xA0) ? 2 : 0;
  }
  if (i + 2 >= s.size()) return 0;
  unsigned char d = s[i + 1], e = s[i + 2];
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
  if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      i++;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool isBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = spaceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Code points of a UTF-8 line; an invalid byte counts as one.
size_t nextCodePoint(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return i + 1;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i + 1;
  }
  return i + n;
}

// The lossy passes of a rule; each returns true when it dropped something.
bool dropPass(const Rule& r, Lines& lines) {
  if (r.Drop.empty()) return false;
  Lines kept;
  kept.reserve(lines.size());
  for (auto& l : lines) {
    if (!matchesAny(r.Drop, l)) kept.push_back(std::move(l));
  }
  bool dropped = kept.size() != lines.size();
  lines = std::move(kept);
  return dropped;
}

// A line cap never hides a failure: lines with a failure marker in the elided stretch stay,
// in order, on the far side of the elision line.
bool lineCap(const Rule& r, Lines& lines) {
  if (r.Lines <= 0 || lines.size() <= static_cast<size_t>(r.Lines)) return false;
  size_t keep = static_cast<size_t>(r.Lines), n = lines.size();
  size_t from = r.Tail ? 0 : keep, to = r.Tail ? n - keep : n;  // the stretch to elide
  Lines failures;
  for (size_t i = from; i < to; i++) {
    if (hasFailureMarker(lines[i])) failures.push_back(std::move(lines[i]));
  }
  size_t d = (to - from) - failures.size();
  Lines out;
  out.reserve(keep + failures.size() + 1);
  if (r.Tail) {
    for (auto& f : failures) out.push_back(std::move(f));
    out.push_back("… " + std::to_string(d) + " earlier line(s) elided …");
    for (size_t i = to; i < n; i++) out.push_back(std::move(lines[i]));
  } else {
    for (size_t i = 0; i < keep; i++) out.push_back(std::move(lines[i]));
    out.push_back("… " + std::to_string(d) + " more line(s) elided …");
    for (auto& f : failures) out.push_back(std::move(f));
  }
  lines = std::move(out);
  return true;
}

bool colCap(const Rule& r, Lines& lines) {
  if (r.Cols <= 0) return false;
  bool cut = false;
  for (auto& l : lines) {
    size_t i = 0;
    int n = 0;
    while (i < l.size() && n < r.Cols) {
      i = nextCodePoint(l, i);
      n++;
    }
    if (i < l.size()) {
      l.resize(i);
      l += "…";
      cut = true;
    }
  }
  return cut;
}

std::string join(const Lines& lines) {
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

bool hasFailureMarker(std::string_view line) {
  for (std::string_view m : {"FAIL", "ERROR", " fail", "panic:", "Error:", "Traceback"}) {
    if (line.find(m) != std::string_view::npos) return true;
  }
  return false;
}

std::string ModeName(Mode m) {
  switch (m) {
    case Mode::kOff:
      return "off";
    case Mode::kBalanced:
      return "balanced";
    case Mode::kAggressive:
      return "aggressive";
  }
  return "unknown";
}

std::string SHA256Hex(std::string_view bytes) { return HexEncode(crypto::SHA256(bytes)); }

const Rule* pick(const std::vector<Rule>& rules, std::string_view cmdline) {
  for (const auto& r : rules) {
    if (r.Match && RE2::PartialMatch(cmdline, *r.Match)) return &r;
  }
  for (const auto& r : rules) {
    if (!r.Match) return &r;
  }
  return nullptr;
}

std::string stripANSI(std::string_view bytes) {
  if (bytes.find('\x1b') == std::string_view::npos) return std::string(bytes);
  std::string s(bytes);
  RE2::GlobalReplace(&s, escapePattern(), "");
  return s;
}

Lines splitLines(std::string_view b) {
  Lines out;
  size_t start = 0;
  while (start < b.size()) {
    size_t nl = b.find('\n', start);
    size_t end = nl == std::string_view::npos ? b.size() : nl;
    size_t stop = end;
    if (stop > start && b[stop - 1] == '\r') stop--;
    out.emplace_back(b.substr(start, stop - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Lines dropBlankLines(Lines lines) {
  Lines out;
  out.reserve(lines.size());
  for (auto& l : lines) {
    if (!isBlank(l)) out.push_back(std::move(l));
  }
  return out;
}

Lines collapseProgressRedraws(Lines lines) {
  Lines out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); i++) {
    bool progress = RE2::PartialMatch(lines[i], progressPattern());
    if (progress && i + 1 < lines.size() && RE2::PartialMatch(lines[i + 1], progressPattern())) {
      continue;  // a later redraw of the same bar follows
    }
    out.push_back(std::move(lines[i]));
  }
  return out;
}

Lines runLengthCoalesce(Lines lines) {
  Lines out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size();) {
    size_t j = i + 1;
    while (j < lines.size() && lines[j] == lines[i]) j++;
    out.push_back(std::move(lines[i]));
    if (j - i >= 2) out.push_back("(repeated " + std::to_string(j - i) + "×)");
    i = j;
  }
  return out;
}

// Every variable token has a digit or "@", begins with one of "/.~" or "http", or is seven or
// more hex letters: a cheap necessary test that spares most words the pattern scan.
static bool mayBeVariable(std::string_view t) {
  if (t[0] == '/' || t[0] == '.' || t[0] == '~' || t.starts_with("http")) return true;
  bool hex_letters = t.size() >= 7;
  for (char c : t) {
    if ((c >= '0' && c <= '9') || c == '@') return true;
    hex_letters = hex_letters && c >= 'a' && c <= 'f';
  }
  return hex_letters;
}

bool isVariable(std::string_view token) {
  return !token.empty() && mayBeVariable(token) && RE2::PartialMatch(token, variablePattern());
}

std::string skeleton(std::string_view line) {
  auto f = fields(line);
  if (f.empty()) return std::string(line);
  std::string out;
  for (size_t i = 0; i < f.size(); i++) {
    if (i) out += ' ';
    if (isVariable(f[i])) {
      out += '*';
    } else {
      out += f[i];
    }
  }
  return out;
}

bool isAllPlaceholders(std::string_view skel) {
  auto f = fields(skel);
  if (f.empty()) return false;
  for (auto x : f) {
    if (x != "*") return false;
  }
  return true;
}

std::string extractVariant(std::string_view line, std::string_view skel) {
  auto lf = fields(line), sf = fields(skel);
  if (lf.size() != sf.size()) return std::string(line);
  std::string out;
  bool any = false;
  for (size_t i = 0; i < lf.size(); i++) {
    if (sf[i] != "*") continue;
    if (any) out += ' ';
    out += lf[i];
    any = true;
  }
  return any ? out : std::string(line);
}

Lines variantCoalesce(Lines lines) {
  if (lines.size() < 3) return lines;
  std::vector<std::string> skels;
  skels.reserve(lines.size());
  for (const auto& l : lines) skels.push_back(skeleton(l));
  Lines out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size();) {
    if (isAllPlaceholders(skels[i])) {
      out.push_back(std::move(lines[i]));
      i++;
      continue;
    }
    size_t j = i + 1;
    while (j < lines.size() && skels[j] == skels[i]) j++;
    if (j - i >= 3) {
      std::string summary = skels[i] + " × " + std::to_string(j - i) + ": ";
      size_t cost = 0;
      for (size_t k = i; k < j; k++) {
        if (k > i) summary += ", ";
        summary += extractVariant(lines[k], skels[i]);
        cost += lines[k].size() + 1;
      }
      if (cost > summary.size() + 1) {
        out.push_back(std::move(summary));
        i = j;
        continue;
      }
    }
    for (size_t k = i; k < j; k++) out.push_back(std::move(lines[k]));
    i = j;
  }
  return out;
}

bool matchesAny(const std::vector<std::shared_ptr<const re2::RE2>>& patterns,
                std::string_view line) {
  for (const auto& p : patterns) {
    if (p && RE2::PartialMatch(line, *p)) return true;
  }
  return false;
}

Result ApplyMode(const std::vector<Rule>& rules, const std::vector<std::string>& argv,
                 std::string_view raw, Mode mode) {
  Result res;
  res.RawBytes = static_cast<int64_t>(raw.size());
  res.Mode = mode;
  if (mode == Mode::kOff) {
    res.Filtered = std::string(raw);
    res.OutBytes = res.RawBytes;
    res.Rule = "off";
    return res;
  }
  std::string cmdline;
  for (size_t i = 0; i < argv.size(); i++) cmdline += (i ? " " : "") + argv[i];
  const Rule* rule = pick(rules, cmdline);
  res.Rule = rule ? rule->Name : "passthrough";

  // The capture is reduced a window at a time, so that memory follows the reduced text and not
  // the line count of the raw bytes. Reduced text past a bound is not kept: balanced output is
  // cut at its hard cap anyway, and what is cut stays recoverable from the stash.
  const size_t keep_limit = mode == Mode::kBalanced ? kBalancedHardCap : kReducedLimit;
  Lines lines;
  size_t kept_bytes = 0;
  bool dropped = false;
  for (size_t at = 0; at < raw.size();) {
    size_t end = std::min(raw.size(), at + kWindow);
    if (end < raw.size()) {
      size_t nl = raw.rfind('\n', end - 1);
      if (nl != std::string_view::npos && nl >= at) end = nl + 1;
    }
    Lines part = variantCoalesce(runLengthCoalesce(
        collapseProgressRedraws(dropBlankLines(splitLines(stripANSI(raw.substr(at, end - at)))))));
    at = end;
    for (auto& l : part) {
      kept_bytes += l.size() + 1;
      lines.push_back(std::move(l));
    }
    if (kept_bytes > keep_limit && at < raw.size()) {
      lines.push_back(std::string(kReducedLimitMarker));
      dropped = true;
      break;
    }
  }

  if (mode == Mode::kAggressive && rule) {
    dropped |= dropPass(*rule, lines);
    dropped |= lineCap(*rule, lines);
    dropped |= colCap(*rule, lines);
    if (rule->Reduce) {
      Lines reduced = rule->Reduce(lines);
      // The reducer elides whole stretches; they stay recoverable like every other loss.
      dropped |= reduced != lines;
      lines = std::move(reduced);
    }
  }

  std::string text = join(lines);
  if (!raw.empty() && raw.back() == '\n' && (text.empty() || text.back() != '\n')) text += '\n';
  if (mode == Mode::kBalanced && text.size() > kBalancedHardCap) {
    text.resize(kBalancedHardCap);
    text += kHardCapMarker;
    dropped = true;  // the cut tail is kept in the stash, not lost
  }
  res.Filtered = std::move(text);
  res.OutBytes = static_cast<int64_t>(res.Filtered.size());
  if (dropped) {
    res.RecoveryHash = SHA256Hex(raw);
    res.RecoveryBytes = res.RawBytes - res.OutBytes;
  }
  return res;
}

}  // namespace velk::lean
