#include "internal/p2p/records.h"

#include <openssl/sha.h>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/crypto/primitives.h"
#include "lib/cbor/cbor.h"
#include "lib/multiformats/cid.h"

namespace velk::p2p {

std::string IdentityRecordKey(const std::string& did) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(did.data()), did.size(), h);
  return "/velk-identity/" + HexEncode(std::string_view(reinterpret_cast<char*>(h), sizeof h));
}

std::string EncodeSignedAgentRecord(const SignedAgentRecord& r) {
  auto m = cbor::Value::Map();
  m.Add("cid", r.CID);
  m.Add("author", r.Author);
  m.Add("seq", cbor::Value::Unsigned(r.Seq));
  m.Add("ts", cbor::Value(r.TS));
  m.Add("sig", cbor::Value::Bytes(r.Sig));
  return cbor::Encode(m);
}

SignedAgentRecord DecodeSignedAgentRecord(const std::string& bytes) {
  cbor::Value v = cbor::Decode(bytes);
  if (v.kind() != cbor::Kind::kMap) throw Error("record is not a map");
  auto text = [&](const char* k) -> std::string {
    const cbor::Value* f = v.Find(k);
    if (f == nullptr) return "";
    if (f->kind() != cbor::Kind::kText) throw Errorf("{} is not a text string", k);
    return f->AsText();
  };
  SignedAgentRecord r;
  r.CID = text("cid");
  r.Author = text("author");
  if (const cbor::Value* s = v.Find("seq")) {
    if (s->kind() != cbor::Kind::kUnsigned || s->AsUnsigned() > UINT32_MAX) {
      throw Error("seq is not an unsigned 32-bit integer");
    }
    r.Seq = static_cast<uint32_t>(s->AsUnsigned());
  }
  if (const cbor::Value* t = v.Find("ts")) {
    if (!t->IsInteger()) throw Error("ts is not an integer");
    r.TS = t->AsInt64();
  }
  if (const cbor::Value* s = v.Find("sig")) {
    if (s->kind() != cbor::Kind::kBytes) throw Error("sig is not a byte string");
    r.Sig = s->AsBytes();
  }
  return r;
}

std::string IdentitySigPayload(const SignedAgentRecord& r, const std::string& key) {
  return cbor::Encode(
      cbor::Value::Array({cbor::Value(r.CID), cbor::Value(r.Author), cbor::Value::Unsigned(r.Seq),
                          cbor::Value(r.TS), cbor::Value(key)}));
}

void IdentityValidator::Validate(const std::string& key, const std::string& value) const {
  SignedAgentRecord r;
  try {
    r = DecodeSignedAgentRecord(value);
  } catch (const std::exception& e) {
    throw Error::Wrap("invalid identity record", e);
  }
  try {
    mf::Cid::Parse(r.CID);
  } catch (const std::exception& e) {
    throw Error::Wrap("invalid CID in identity record", e);
  }
  if (r.Author.empty()) throw Error("empty author DID in identity record");
  std::string pub;
  try {
    if (!resolver_) throw Error("no key resolver");
    pub = resolver_(r.Author);
  } catch (const std::exception& e) {
    throw Error::Wrap("cannot resolve author DID", e);
  }
  // The key must be the author's own, or anyone could occupy another node's record.
  if (key != IdentityRecordKey(r.Author)) {
    throw Errorf("identity record key does not belong to author {}", r.Author);
  }
  std::string payload;
  try {
    payload = IdentitySigPayload(r, key);
  } catch (const std::exception& e) {
    throw Error::Wrap("marshal sig payload", e);
  }
  if (r.Sig.size() != 64) throw Errorf("invalid signature length: {}", r.Sig.size());
  if (!crypto::Ed25519Verify(pub, payload, r.Sig)) {
    throw Error("invalid signature on identity DHT record");
  }
}

size_t IdentityValidator::Select(const std::string& key,
                                 const std::vector<std::string>& values) const {
  std::optional<size_t> best;
  std::string author;
  uint32_t seq = 0;
  for (size_t i = 0; i < values.size(); i++) {
    SignedAgentRecord r;
    try {
      Validate(key, values[i]);
      r = DecodeSignedAgentRecord(values[i]);
    } catch (const std::exception&) {
      continue;
    }
    if (!best) {
      best = i;
      author = r.Author;
      seq = r.Seq;
    } else if (r.Author == author && r.Seq > seq) {
      best = i;
      seq = r.Seq;
    }
  }
  return best.value_or(0);
}

std::shared_ptr<libp2p::kad::NamespacedValidator> MakeRecordValidator(KeyResolver resolver) {
  auto v = std::make_shared<libp2p::kad::NamespacedValidator>();
  auto permissive = std::make_shared<PermissiveValidator>();
  v->Add("velk-ans", permissive);
  v->Add("velk-rep", permissive);
  if (resolver) v->Add("velk-identity", std::make_shared<IdentityValidator>(std::move(resolver)));
  return v;
}

}  // namespace velk::p2p
