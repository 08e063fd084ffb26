#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/ans/ans.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/crypto/primitives.h"
#include "internal/identity/identity.h"
#include "lib/multiformats/base.h"

namespace velk::ans {
namespace {

constexpr size_t kMaxPath = 255;
constexpr size_t kMaxSegment = 63;
constexpr std::string_view kPrefix = "agent://";

// Decodes one UTF-8 sequence at s[i]; a malformed byte is taken as one code point of its own.
char32_t decodeRune(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t r = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < n; k++) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += n;
  return r;
}

void encodeRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// Lower-casing of the scripts with simple one-to-one case pairs (Latin, Greek, Cyrillic and
// the Kelvin sign); anything else is kept and then refused as an invalid character.
char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x100 && r <= 0x17F && r % 2 == 0 && r != 0x130) return r + 1;
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  return r;
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    if (r < 0x80 || i - start == 1) {
      out += static_cast<char>(r < 0x80 ? lowerRune(r) : r);
      continue;
    }
    encodeRune(lowerRune(r), out);
  }
  return out;
}

// Go's %q of a rune: the character between single quotes.
std::string quoteRune(std::string_view s, size_t at) {
  size_t i = at;
  decodeRune(s, i);
  if (i - at == 1 && static_cast<unsigned char>(s[at]) >= 0x80) {
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(s[at]));
  }
  return "'" + std::string(s.substr(at, i - at)) + "'";
}

void validateIdentifier(std::string_view seg) {
  if (seg.empty()) throw Error("empty identifier");
  if (seg.size() > kMaxSegment) throw Errorf("exceeds {} octets", kMaxSegment);
  if (seg.front() == '-' || seg.back() == '-') throw Error("must not start or end with hyphen");
  for (size_t i = 0; i < seg.size(); i++) {
    char c = seg[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') continue;
    throw Errorf("invalid character {} (only a-z, 0-9, -)", quoteRune(seg, i));
  }
}

std::vector<std::string> splitSlash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('/', start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// The name as given, split the way namespace and name segment are taken.
std::vector<std::string> givenSegments(std::string_view name) {
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  if (name.ends_with('/')) name.remove_suffix(1);
  if (size_t at = name.rfind('@'); at != std::string_view::npos) name = name.substr(0, at);
  return splitSlash(name);
}

// Go's %q of a text: double quotes, with quotes, backslashes, control bytes and bytes that are
// not UTF-8 escaped.
std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    unsigned char c = s[start];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c >= 0x80 && (i - start == 1 || r < 0x80)) {
      out += fmt::format("\\x{:02x}", c);
      i = start + 1;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out + "\"";
}

ANSError ansErr(std::string code, std::string detail, std::string name) {
  return ANSError{.Code = code,
                  .Title = ErrorTitle(code),
                  .Detail = std::move(detail),
                  .Name = std::move(name)};
}

bool hasLineFeed(const NameRecord& r) {
  for (std::string_view f : {std::string_view(r.Name), std::string_view(r.PeerID),
                             std::string_view(r.Namespace), std::string_view(r.Description),
                             std::string_view(r.Version), std::string_view(r.RegisteredAt),
                             std::string_view(r.ExpiresAt), std::string_view(r.OwnerID)}) {
    if (f.find('\n') != std::string_view::npos) return true;
  }
  for (const auto& s : r.Skills) {
    if (s.find_first_of("\n\",") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view ModeName(AddressMode m) {
  switch (m) {
    case AddressMode::kUnicast:
      return "unicast";
    case AddressMode::kChannel:
      return "channel";
    default:
      return "anycast";
  }
}

ParsedURI ParseURI(std::string_view text) {
  if (!text.starts_with(kPrefix)) throw Error("missing agent:// prefix");
  std::string_view path = text.substr(kPrefix.size());
  if (path.empty()) throw Error("empty path");
  if (path.size() > kMaxPath) throw Errorf("path exceeds {} octets", kMaxPath);
  while (!path.empty() && std::string_view(" \t\r\n").find(path.back()) != std::string_view::npos) {
    path.remove_suffix(1);
  }
  std::string p = lowerUnicode(path);
  std::replace(p.begin(), p.end(), '_', '-');
  ParsedURI out;
  bool channel = false;
  if (p.ends_with('/')) {
    channel = true;
    p.pop_back();
  }
  if (size_t at = p.rfind('@'); at != std::string::npos) {
    out.Version = p.substr(at + 1);
    p.resize(at);
  }
  std::vector<std::string> segs = splitSlash(p);
  for (const auto& s : segs) {
    try {
      validateIdentifier(s);
    } catch (const std::exception& e) {
      throw Errorf("invalid segment {}: {}", goQuote(s), e.what());
    }
  }
  if (channel) {
    out.Mode = AddressMode::kChannel;
    if (segs.size() == 1) {
      out.Name = segs[0];
    } else {
      out.Namespace = segs[0];
      out.Name = segs[1];
    }
  } else if (segs.size() >= 3) {
    out.Mode = AddressMode::kUnicast;
    out.Namespace = segs[0];
    out.Name = segs[1];
    out.Instance = segs[2];
  } else if (segs.size() == 2) {
    out.Namespace = segs[0];
    out.Name = segs[1];
  } else {
    out.Name = segs[0];
  }
  out.Raw = std::string(kPrefix);
  if (!out.Namespace.empty()) out.Raw += out.Namespace + "/";
  out.Raw += out.Name;
  if (!out.Instance.empty()) out.Raw += "/" + out.Instance;
  if (channel) out.Raw += "/";
  if (!out.Version.empty()) out.Raw += "@" + out.Version;
  return out;
}

std::string ChannelTopic(std::string_view text) {
  ParsedURI u = ParseURI(text);
  if (u.Mode != AddressMode::kChannel) throw Errorf("not a channel URI: {}", text);
  std::string t = u.Raw.substr(kPrefix.size());
  if (t.ends_with('/')) t.pop_back();
  return "/velk/channel/" + t;
}

std::string ExtractNamespace(std::string_view name) {
  auto segs = givenSegments(name);
  return segs.size() >= 2 ? segs[0] : "";
}

std::string nameSegment(std::string_view name) {
  auto segs = givenSegments(name);
  return segs.size() >= 2 ? segs[1] : segs[0];
}

std::string ErrorTitle(std::string_view code) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kTitles = {
      {"ANS-1001", "invalid-name"},
      {"ANS-1002", "invalid-signature"},
      {"ANS-1003", "owner-mismatch"},
      {"ANS-1004", "stale-seq"},
      {"ANS-1005", "expired-record"},
      {"ANS-1006", "malformed-record"},
      {"ANS-1007", "unsupported-operation"},
      {"ANS-1008", "capacity-exceeded"},
      {"ANS-1009", "not-found"},
      {"ANS-1010", "name-too-short"}};
  for (const auto& [c, t] : kTitles) {
    if (c == code) return std::string(t);
  }
  return "unknown";
}

std::string ANSError::Text() const { return fmt::format("{} ({}): {}", Code, Title, Detail); }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::vector<std::string> normalizeSkills(const std::vector<std::string>& skills) {
  if (skills.empty()) return skills;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : skills) {
    std::string l = lowerASCII(s);
    if (seen.insert(l).second) out.push_back(std::move(l));
  }
  return out;
}

std::string canonicalSkillsJSON(const std::vector<std::string>& skills) {
  std::vector<std::string> sorted = skills;
  std::sort(sorted.begin(), sorted.end());
  std::string out = "[";
  for (size_t i = 0; i < sorted.size(); i++) {
    if (i) out += ",";
    out += "\"" + sorted[i] + "\"";
  }
  return out + "]";
}

std::string SigningInput(const NameRecord& r) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", r.Name, r.PeerID, r.Namespace,
                     canonicalSkillsJSON(r.Skills), r.Description, r.Version, r.TTL, r.RegisteredAt,
                     r.ExpiresAt, r.OwnerID, r.Seq);
}

std::string SignText(std::string_view text, std::string_view private_key) {
  if (private_key.size() != crypto_sign_SECRETKEYBYTES) throw Error("ed25519: bad private key");
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), reinterpret_cast<const unsigned char*>(private_key.data()));
  return mf::Base64URLEncode(std::string_view(reinterpret_cast<char*>(sig), sizeof sig));
}

bool VerifyText(std::string_view text, std::string_view signature_b64url,
                std::string_view public_key, bool* malformed) {
  std::string sig;
  try {
    sig = mf::Base64URLDecode(signature_b64url);
  } catch (const std::exception&) {
    sig.clear();
  }
  if (sig.size() != 64) {
    if (malformed) *malformed = true;
    return false;
  }
  if (malformed) *malformed = false;
  return crypto::Ed25519Verify(public_key, text, sig);
}

void SignRecord(NameRecord& r, std::string_view private_key) {
  r.Signature = SignText(SigningInput(r), private_key);
}

bool VerifyRecordSignature(const NameRecord& r, std::string_view public_key) {
  if (r.Signature.empty()) return false;
  return VerifyText(SigningInput(r), r.Signature, public_key);
}

KeyLookup DIDKeyLookup() {
  return [](const std::string& did) -> std::optional<std::string> {
    try {
      std::string k = identity::DIDToPublicKey(did);
      if (k.size() != 32) return std::nullopt;
      return k;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
}

std::optional<ANSError> CheckNamePolicy(std::string_view name) {
  std::string seg = nameSegment(name);
  if (seg == "ink" || seg.size() >= 5) return std::nullopt;
  return ansErr(
      "ANS-1010",
      fmt::format("name segment {} is {} characters; minimum is 5", goQuote(seg), seg.size()),
      std::string(name));
}

namespace {

std::optional<ANSError> validate(NameRecord& r, const NameRecord* stored, const KeyLookup& keys,
                                 bool check_expiry) {
  const std::string& n = r.Name;
  ParsedURI u;
  try {
    u = ParseURI(r.Name);
  } catch (const std::exception& e) {
    return ansErr("ANS-1001", e.what(), n);
  }
  if (u.Mode == AddressMode::kChannel) {
    return ansErr("ANS-1007", "channel URIs cannot be registered", n);
  }
  if (r.PeerID.empty()) return ansErr("ANS-1006", "peer_id is empty", n);
  if (r.OwnerID.empty()) return ansErr("ANS-1006", "owner_id is empty", n);
  if (stored && stored->OwnerID != r.OwnerID) {
    return ansErr("ANS-1003",
                  fmt::format("owner_id {} does not match stored {}", goQuote(r.OwnerID),
                              goQuote(stored->OwnerID)),
                  n);
  }
  auto reg = ParseRFC3339Clock(r.RegisteredAt);
  if (!reg) return ansErr("ANS-1006", "invalid registered_at timestamp", n);
  auto exp = ParseRFC3339Clock(r.ExpiresAt);
  if (!exp) return ansErr("ANS-1006", "invalid expires_at timestamp", n);
  if (*exp <= *reg) return ansErr("ANS-1006", "expires_at must be after registered_at", n);
  if (check_expiry && *exp <= std::chrono::system_clock::now()) {
    return ansErr("ANS-1005", "expires_at is in the past", n);
  }
  if (r.TTL <= 0) return ansErr("ANS-1006", "ttl must be > 0", n);
  if (r.Seq <= 0) return ansErr("ANS-1006", "seq must be >= 1", n);
  if (stored && stored->Seq >= r.Seq) {
    return ansErr("ANS-1004", fmt::format("seq {} <= stored seq {}", r.Seq, stored->Seq), n);
  }
  r.Skills = normalizeSkills(r.Skills);
  if (hasLineFeed(r)) return ansErr("ANS-1006", "fields must not contain line breaks", n);
  std::string want = ExtractNamespace(u.Raw);
  if (r.Namespace != want) {
    return ansErr(
        "ANS-1006",
        fmt::format("namespace {} does not match expected {}", goQuote(r.Namespace), goQuote(want)),
        n);
  }
  auto key = keys ? keys(r.OwnerID) : std::nullopt;
  if (!key) return ansErr("ANS-1002", "unable to resolve public key for owner_id", n);
  if (!VerifyRecordSignature(r, *key)) {
    return ansErr("ANS-1002", "Ed25519 signature verification failed", n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ANSError> Validate(NameRecord& r, const NameRecord* stored, const KeyLookup& keys) {
  return validate(r, stored, keys, true);
}

std::optional<ANSError> ValidateIgnoringExpiry(NameRecord& r, const KeyLookup& keys) {
  return validate(r, nullptr, keys, false);
}

json ToJSON(const NameRecord& r) {
  json j = json::object();
  j["name"] = r.Name;
  j["peer_id"] = r.PeerID;
  if (!r.Namespace.empty()) j["namespace"] = r.Namespace;
  if (!r.Skills.empty()) j["skills"] = r.Skills;
  if (!r.Description.empty()) j["description"] = r.Description;
  if (!r.Version.empty()) j["version"] = r.Version;
  if (r.TTL != 0) j["ttl"] = r.TTL;
  j["registered_at"] = r.RegisteredAt;
  j["expires_at"] = r.ExpiresAt;
  j["owner_id"] = r.OwnerID;
  j["seq"] = r.Seq;
  j["signature"] = r.Signature;
  if (!r.State.empty()) j["state"] = r.State;
  bool empty_ext = r.Extensions.is_null() || (r.Extensions.is_object() && r.Extensions.empty()) ||
                   (r.Extensions.is_string() && r.Extensions.get<std::string>().empty());
  if (!empty_ext) j["extensions"] = r.Extensions;
  return j;
}

namespace {

int64_t intField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw Errorf("{}: want integer", key);
  return it->get<int64_t>();
}

}  // namespace

std::string jsonText(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw Errorf("{}: want string", key);
  return it->get<std::string>();
}

std::vector<std::string> jsonTextList(const json& j, const char* key, bool* present) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (present) *present = false;
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) throw Errorf("{}: want list", key);
  for (const auto& s : *it) {
    if (!s.is_string()) throw Errorf("{}: want list of text", key);
    out.push_back(s.get<std::string>());
  }
  if (present) *present = true;
  return out;
}

NameRecord RecordFromJSON(const json& j) {
  if (!j.is_object()) throw Error("record: want object");
  NameRecord r;
  r.Name = jsonText(j, "name");
  r.PeerID = jsonText(j, "peer_id");
  r.Namespace = jsonText(j, "namespace");
  r.Skills = jsonTextList(j, "skills", &r.HasSkills);
  r.Description = jsonText(j, "description");
  r.Version = jsonText(j, "version");
  r.TTL = intField(j, "ttl");
  r.RegisteredAt = jsonText(j, "registered_at");
  r.ExpiresAt = jsonText(j, "expires_at");
  r.OwnerID = jsonText(j, "owner_id");
  r.Seq = intField(j, "seq");
  r.Signature = jsonText(j, "signature");
  r.State = jsonText(j, "state");
  if (auto it = j.find("extensions"); it != j.end()) r.Extensions = *it;
  return r;
}

}  // namespace velk::ans
