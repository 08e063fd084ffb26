#include "internal/brain/receipt.h"

#include <sodium.h>

#include <algorithm>
#include <numeric>

#include "internal/base/error.h"
#include "internal/crypto/primitives.h"
#include "lib/cbor/cbor.h"
#include "lib/multiformats/base.h"

namespace velk::brain {
namespace {

using cbor::Value;

template <typename T>
void receiptTake(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    throw Errorf("serve_receipt: invalid {}", key);
  }
}

void receiptBytes(const nlohmann::json& j, const char* key, std::string& out) {
  std::string text;
  receiptTake(j, key, text);
  if (text.empty()) return;
  try {
    out = mf::Base64Decode(text);
  } catch (const std::exception&) {
    throw Errorf("serve_receipt: invalid {}", key);
  }
}

}  // namespace

std::string ServeReceipt::Signable() const {
  if (Servers.size() != RowCounts.size()) {
    throw Errorf("servers/counts length mismatch: {} vs {}", Servers.size(), RowCounts.size());
  }
  // Sorted by server so that the issuer's listing order does not change the signed bytes; each
  // count moves with its server.
  std::vector<size_t> order(Servers.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return Servers[a] < Servers[b]; });
  Value servers = Value::Array(), counts = Value::Array();
  for (size_t i : order) {
    servers.Add(Value(Servers[i]));
    counts.Add(Value(RowCounts[i]));
  }
  Value m = Value::Map();
  m.Add(Value(uint64_t{1}), Value(TaskID));
  m.Add(Value(uint64_t{2}), Value(Issuer));
  m.Add(Value(uint64_t{3}), Value::Bytes(IssuerPubKey));
  m.Add(Value(uint64_t{4}), std::move(servers));
  m.Add(Value(uint64_t{5}), std::move(counts));
  m.Add(Value(uint64_t{6}), Value(IssuedAt));
  try {
    return cbor::Encode(m, cbor::EncodeOptions::Canonical());
  } catch (const std::exception& e) {
    throw Error::Wrap("cbor enc mode", e);
  }
}

void ServeReceipt::Sign(std::string_view private_key) {
  if (private_key.size() != crypto_sign_SECRETKEYBYTES) throw Error("sign: invalid private key");
  ServeReceipt next = *this;
  next.IssuerPubKey = std::string(private_key.substr(32));
  const std::string msg = next.Signable();
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       reinterpret_cast<const unsigned char*>(private_key.data()));
  next.Sig = std::move(sig);
  *this = std::move(next);
}

void ServeReceipt::Verify(std::optional<std::string_view> expected) const {
  const Error invalid(kInvalidReceipt);
  if (TaskID.empty() || Issuer.empty() || Sig.size() != 64 || IssuerPubKey.size() != 32) {
    throw invalid;
  }
  if (Servers.size() != RowCounts.size() || Servers.empty() ||
      Servers.size() > kMaxReceiptServers) {
    throw invalid;
  }
  for (const auto& s : Servers) {
    if (s.empty() || s == Issuer) throw invalid;
  }
  for (int64_t c : RowCounts) {
    if (c < 1) throw invalid;
  }
  if (expected &&
      (expected->size() != 32 || sodium_memcmp(expected->data(), IssuerPubKey.data(), 32) != 0)) {
    throw invalid;
  }
  std::string msg;
  try {
    msg = Signable();
  } catch (const std::exception&) {
    throw invalid;
  }
  if (!crypto::Ed25519Verify(IssuerPubKey, msg, Sig)) throw invalid;
}

nlohmann::ordered_json ToJSON(const ServeReceipt& r) {
  nlohmann::ordered_json o{{"task", r.TaskID},
                           {"issuer", r.Issuer},
                           {"issuer_pubkey", mf::Base64Encode(r.IssuerPubKey)},
                           {"servers", r.Servers},
                           {"counts", r.RowCounts},
                           {"issued_at", r.IssuedAt}};
  if (!r.Sig.empty()) o["sig"] = mf::Base64Encode(r.Sig);
  return o;
}

ServeReceipt ServeReceiptFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) throw Error("serve_receipt: not an object");
  ServeReceipt r;
  receiptTake(j, "task", r.TaskID);
  receiptTake(j, "issuer", r.Issuer);
  receiptBytes(j, "issuer_pubkey", r.IssuerPubKey);
  receiptTake(j, "servers", r.Servers);
  receiptTake(j, "counts", r.RowCounts);
  receiptTake(j, "issued_at", r.IssuedAt);
  receiptBytes(j, "sig", r.Sig);
  return r;
}

}  // namespace velk::brain
