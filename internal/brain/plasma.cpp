#include "internal/brain/plasma.h"

#include <re2/re2.h>
#include <sodium.h>

#include <algorithm>
#include <set>

#include "internal/base/error.h"
#include "internal/crypto/primitives.h"
#include "internal/store/tables.h"
#include "lib/cbor/cbor.h"
#include "lib/multiformats/base.h"

namespace velk::brain {
namespace {
using ojson = nlohmann::ordered_json;
using cbor::Value;

constexpr const char* kBadSig = "plasma conclusion: missing or invalid signature";

void put(Value& m, uint64_t k, Value v) { m.Add(Value(k), std::move(v)); }

template <typename T>
void take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    throw Errorf("plasma conclusion: invalid {}", key);
  }
}

void takeBytes(const nlohmann::json& j, const char* key, std::string& out) {
  std::string text;
  take(j, key, text);
  if (text.empty()) return;
  try {
    out = mf::Base64Decode(text);
  } catch (const std::exception&) {
    throw Errorf("plasma conclusion: invalid {}", key);
  }
}
}  // namespace

std::string PlasmaConclusion::Signable() const {
  Value m = Value::Map();
  put(m, 1, Value(CID));
  put(m, 2, Value(TaskID));
  put(m, 3, Value(Subject));
  put(m, 4, Value(Predicate));
  put(m, 5, Value(Object));
  put(m, 6, Value(Confidence));
  put(m, 7, Value(Domain));
  if (Tags.empty()) {
    put(m, 8, Value());
  } else {
    std::vector<std::string> sorted = Tags;
    std::sort(sorted.begin(), sorted.end());
    Value arr = Value::Array();
    for (auto& t : sorted) arr.Add(Value(std::move(t)));
    put(m, 8, std::move(arr));
  }
  put(m, 9, Value(Author));
  put(m, 10, Value(static_cast<int64_t>(CreatedAt)));
  try {
    return cbor::Encode(m, cbor::EncodeOptions::Canonical());
  } catch (const std::exception& e) {
    throw Error(std::string("cbor marshal plasma signable: ") + e.what());
  }
}

void PlasmaConclusion::Sign(std::string_view private_key) {
  if (private_key.size() != crypto_sign_SECRETKEYBYTES) throw Error("sign: invalid private key");
  std::string msg = Signable();
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       reinterpret_cast<const unsigned char*>(private_key.data()));
  PubKey = std::string(private_key.substr(32));
  Sig = std::move(sig);
}

void PlasmaConclusion::Verify(std::optional<std::string_view> expected) const {
  if (!HasSig()) throw Error(kBadSig);
  if (expected &&
      (expected->size() != 32 || sodium_memcmp(expected->data(), PubKey.data(), 32) != 0)) {
    throw Error("plasma conclusion: pubkey does not match author DID");
  }
  std::string msg = Signable();
  if (!crypto::Ed25519Verify(PubKey, msg, Sig)) throw Error(kBadSig);
}

ojson ToJSON(const PlasmaConclusion& c) {
  ojson o{{"cid", c.CID},
          {"task_id", c.TaskID},
          {"subject", c.Subject},
          {"predicate", c.Predicate},
          {"object", c.Object},
          {"confidence", c.Confidence},
          {"domain", c.Domain},
          {"tags", c.Tags},
          {"author", c.Author},
          {"created_at", c.CreatedAt},
          {"importance", c.Importance},
          {"cite_count", c.CiteCount}};
  if (c.ExpiresAt != 0) o["expires_at"] = c.ExpiresAt;
  if (!c.PubKey.empty()) o["pubkey"] = mf::Base64Encode(c.PubKey);
  if (!c.Sig.empty()) o["sig"] = mf::Base64Encode(c.Sig);
  if (!c.SupersededBy.empty()) o["superseded_by"] = c.SupersededBy;
  return o;
}

PlasmaConclusion PlasmaFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) throw Error("plasma conclusion: not an object");
  PlasmaConclusion c;
  take(j, "cid", c.CID);
  take(j, "task_id", c.TaskID);
  take(j, "subject", c.Subject);
  take(j, "predicate", c.Predicate);
  take(j, "object", c.Object);
  take(j, "confidence", c.Confidence);
  take(j, "domain", c.Domain);
  take(j, "tags", c.Tags);
  take(j, "author", c.Author);
  take(j, "created_at", c.CreatedAt);
  take(j, "importance", c.Importance);
  take(j, "cite_count", c.CiteCount);
  take(j, "expires_at", c.ExpiresAt);
  takeBytes(j, "pubkey", c.PubKey);
  takeBytes(j, "sig", c.Sig);
  take(j, "superseded_by", c.SupersededBy);
  return c;
}

std::vector<std::string> extractPlasmaCIDs(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::set<std::string, std::less<>> seen;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece match;
  const re2::RE2& re = store::CogRefPattern();
  size_t pos = 0;
  while (pos <= text.size() && re.Match(in, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    std::string ref(match.data(), match.size());
    pos = static_cast<size_t>(match.data() - text.data()) + match.size();
    if (match.empty()) ++pos;
    while (!ref.empty() && (ref.back() == '.' || ref.back() == ':' || ref.back() == '-')) {
      ref.pop_back();
    }
    if (ref.empty() || !seen.insert(ref).second) continue;
    out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace velk::brain
