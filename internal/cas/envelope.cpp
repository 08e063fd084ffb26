#include "internal/cas/envelope.h"

#include <sodium.h>

#include <chrono>

#include "internal/base/error.h"
#include "lib/cbor/cbor.h"

namespace velk::cas {
namespace {

void EncodeFields(const Envelope& e, bool with_signature, std::string& out) {
  bool sign = with_signature && !e.Signature.empty();
  uint64_t n = 4 + (e.Links.empty() ? 0 : 1) + (sign ? 1 : 0) + (e.Metadata.empty() ? 0 : 1);
  out.reserve(out.size() + e.Payload.size() + e.Author.size() + e.Metadata.size() +
              e.Links.size() * 40 + 96);
  cbor::Writer w(out);
  w.MapHead(n);
  w.Unsigned(1);
  w.Unsigned(e.Type);
  w.Unsigned(2);
  w.Text(e.Author);
  w.Unsigned(3);
  if (e.PayloadAbsent) {
    w.Null();
  } else {
    w.Bytes(e.Payload);
  }
  w.Unsigned(4);
  w.Int(e.Timestamp);
  if (!e.Links.empty()) {
    w.Unsigned(5);
    w.ArrayHead(e.Links.size());
    for (const auto& l : e.Links) w.Bytes(l);
  }
  if (sign) {
    w.Unsigned(6);
    w.Bytes(e.Signature);
  }
  if (!e.Metadata.empty()) {
    w.Unsigned(7);
    w.Bytes(e.Metadata);
  }
}

[[noreturn]] void WrongType(uint64_t key, const char* want) {
  throw Errorf("envelope key {} must be {}", key, want);
}

// A byte string, or null for an absent value.
std::string TakeBytes(cbor::Value& v, uint64_t key) {
  if (v.IsNull()) return {};
  if (v.kind() != cbor::Kind::kBytes) WrongType(key, "a byte string");
  return std::move(v.MutableString());
}

void SetField(Envelope& e, uint64_t key, cbor::Value& v) {
  switch (key) {
    case 1:
      if (v.kind() != cbor::Kind::kUnsigned || v.AsUnsigned() > 255) {
        WrongType(key, "an unsigned 8-bit integer");
      }
      e.Type = static_cast<BlockType>(v.AsUnsigned());
      return;
    case 2:
      if (v.kind() != cbor::Kind::kText) WrongType(key, "a text string");
      e.Author = std::move(v.MutableString());
      return;
    case 3:
      e.PayloadAbsent = v.IsNull();
      e.Payload = TakeBytes(v, key);
      return;
    case 4:
      if (!v.IsInteger()) WrongType(key, "an integer");
      try {
        e.Timestamp = v.AsInt64();
      } catch (const cbor::Error&) {
        WrongType(key, "a 64-bit integer");
      }
      return;
    case 5:
      if (v.IsNull()) return;
      if (v.kind() != cbor::Kind::kArray) WrongType(key, "an array of byte strings");
      for (auto& item : v.MutableItems()) {
        if (item.kind() != cbor::Kind::kBytes) WrongType(key, "an array of byte strings");
        e.Links.push_back(std::move(item.MutableString()));
      }
      return;
    case 6:
      e.Signature = TakeBytes(v, key);
      return;
    case 7:
      e.Metadata = TakeBytes(v, key);
      return;
    default:
      return;  // unknown keys take no part in the envelope
  }
}

}  // namespace

std::string BlockTypeName(BlockType t) {
  static const char* const kNames[] = {"",
                                       "event",
                                       "dag_graph",
                                       "dag_node",
                                       "attestation",
                                       "template",
                                       "ontology_patch",
                                       "anchor",
                                       "pit_manifest",
                                       "checkpoint",
                                       "identity",
                                       "knowledge_receipt",
                                       "cognitive_unit"};
  if (t >= 1 && t <= 12) return kNames[t];
  return fmt::format("unknown({})", t);
}

std::string Envelope::signable() const {
  std::string out;
  EncodeFields(*this, false, out);
  return out;
}

std::pair<mf::Cid, std::string> Envelope::ComputeCID() const {
  // Text that no strict decoder reads back would make a block that can be stored but never
  // read, so it gets no CID.
  if (!cbor::ValidUTF8(Author)) throw Error("cbor encode: invalid UTF-8 in author");
  std::string bytes = signable();
  try {
    return {mf::Cid::Sum(mf::kCodecDagCBOR, bytes), std::move(bytes)};
  } catch (const std::exception& e) {
    throw Error::Wrap("cid sum", e);
  }
}

void Envelope::Sign(std::string_view private_key) {
  if (private_key.size() != crypto_sign_SECRETKEYBYTES) {
    throw Errorf("sign: private key must be {} bytes, got {}", crypto_sign_SECRETKEYBYTES,
                 private_key.size());
  }
  std::string msg = signable();
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       reinterpret_cast<const unsigned char*>(private_key.data()));
  Signature = std::move(sig);
}

bool Envelope::Verify(std::string_view public_key) const {
  if (Signature.size() != crypto_sign_BYTES) {
    throw Errorf("invalid signature length: {}", Signature.size());
  }
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  std::string msg = signable();
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(Signature.data()),
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) ==
         0;
}

std::string Envelope::Marshal() const {
  std::string out;
  EncodeFields(*this, true, out);
  return out;
}

std::vector<mf::Cid> Envelope::LinkCIDs() const {
  std::vector<mf::Cid> out;
  out.reserve(Links.size());
  for (const auto& l : Links) {
    try {
      out.push_back(mf::Cid::FromBytes(l));
    } catch (const std::exception& e) {
      throw Error::Wrap("parse link cid", e);
    }
  }
  return out;
}

Envelope NewEnvelope(BlockType type, std::string author, std::string payload,
                     const std::vector<mf::Cid>& links) {
  Envelope e;
  e.Type = type;
  e.Author = std::move(author);
  e.Payload = std::move(payload);
  e.Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (const auto& l : links) e.Links.push_back(l.Bytes());
  return e;
}

Envelope UnmarshalEnvelope(std::string_view bytes) {
  try {
    cbor::DecodeOptions opts;
    opts.allow_indefinite = true;  // any well-formed map: the CID never depends on the form
    opts.max_depth = 16;
    cbor::Value v = cbor::Decode(bytes, opts);
    if (v.kind() != cbor::Kind::kMap) throw Error("envelope must be a CBOR map");
    Envelope e;
    e.PayloadAbsent = true;  // a map without key 3 holds no payload, as null does
    for (auto& entry : v.MutableEntries()) {
      if (entry.key.kind() != cbor::Kind::kUnsigned) continue;
      SetField(e, entry.key.AsUnsigned(), entry.value);
    }
    return e;
  } catch (const std::exception& e) {
    throw Error::Wrap("cbor decode", e);
  }
}

std::string ShortCID(std::string_view cid_text) { return std::string(cid_text.substr(0, 16)); }

}  // namespace velk::cas
