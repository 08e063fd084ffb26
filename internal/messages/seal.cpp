#include "internal/messages/seal.h"

#include "internal/base/json.h"
#include "internal/crypto/box.h"
#include "internal/crypto/hpke.h"
#include "internal/crypto/x25519.h"
#include "internal/identity/identity.h"
#include "lib/multiformats/base.h"

namespace velk::messages {
namespace {

using daemon::HTTPError;
using daemon::ordered_json;
using json = nlohmann::json;

bool isBase64(std::string_view s, std::string* out) {
  try {
    *out = mf::Base64Decode(s);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string member(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The body as an object whose known members are texts; nullopt otherwise.
std::optional<json> objectBody(const daemon::Request& q, std::initializer_list<const char*> keys) {
  json j = velk::ParseJSONBody(q.Body);
  if (!j.is_object()) return std::nullopt;
  for (const char* k : keys) {
    if (j.contains(k) && !j[k].is_string() && !j[k].is_null()) return std::nullopt;
  }
  return j;
}

// Opened bytes as JSON text: bytes that are not UTF-8 become U+FFFD instead of failing the reply.
std::string asText(const std::string& bytes) {
  return json::parse(json(bytes).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

}  // namespace

void handleEncrypt(const identity::Identity& id, const daemon::Request& q, daemon::Response& a) {
  auto body = objectBody(q, {"recipient_did", "plaintext", "mode"});
  if (!body) return a.Error(400, "invalid request");
  const std::string to = member(*body, "recipient_did"), text = member(*body, "plaintext");
  std::string mode = member(*body, "mode");
  if (to.empty() || text.empty()) return a.Error(400, "recipient_did and plaintext required");
  std::string key;
  try {
    key = identity::DIDToPublicKey(to);
  } catch (const std::exception& e) {
    return a.Error(400, std::string("invalid recipient DID: ") + e.what());
  }
  if (mode.empty()) mode = "hpke";
  if (mode == "hpke") {
    std::string x;
    try {
      x = crypto::Ed25519PublicToX25519Public(key);
    } catch (const std::exception&) {
      return a.Error(500, "recipient key conversion failed");
    }
    try {
      auto sealed = crypto::HPKESeal(x, kDMInfo, "", text);
      return a.JSON(200, ordered_json{{"enc", mf::Base64Encode(sealed.EncapsulatedKey)},
                                      {"ciphertext", mf::Base64Encode(sealed.Ciphertext)},
                                      {"mode", mode}});
    } catch (const std::exception& e) {
      return a.Error(500, std::string("encrypt failed: ") + e.what());
    }
  }
  if (mode == "nacl") {
    try {
      std::string box = crypto::NaClBoxEncrypt(text, id.PrivateKey, key);
      return a.JSON(200, ordered_json{{"ciphertext", mf::Base64Encode(box)}, {"mode", mode}});
    } catch (const std::exception& e) {
      return a.Error(500, std::string("encrypt failed: ") + e.what());
    }
  }
  a.Error(400, "mode must be 'hpke' or 'nacl'");
}

void handleDecrypt(const identity::Identity& id, const daemon::Request& q, daemon::Response& a) {
  auto body = objectBody(q, {"sender_did", "enc", "ciphertext", "mode"});
  if (!body) return a.Error(400, "invalid request");
  const std::string ct64 = member(*body, "ciphertext");
  if (ct64.empty()) return a.Error(400, "ciphertext required");
  std::string ct;
  if (!isBase64(ct64, &ct)) return a.Error(400, "invalid base64 ciphertext");
  std::string mode = member(*body, "mode");
  if (mode.empty()) mode = "hpke";
  if (mode != "hpke" && mode != "nacl") return a.Error(400, "mode must be 'hpke' or 'nacl'");
  if (mode == "hpke") {
    const std::string enc64 = member(*body, "enc");
    if (enc64.empty()) return a.Error(400, "enc required for hpke mode");
    std::string enc;
    if (!isBase64(enc64, &enc)) return a.Error(400, "invalid base64 enc");
    std::string priv;
    try {
      priv = crypto::Ed25519PrivateToX25519Private(id.PrivateKey);
    } catch (const std::exception&) {
      return a.Error(500, "key derivation failed");
    }
    try {
      std::string plain = crypto::HPKEOpen(priv, enc, kDMInfo, "", ct);
      crypto::zeroize(priv);
      return a.JSON(200, ordered_json{{"plaintext", asText(plain)}, {"mode", mode}});
    } catch (const std::exception& e) {
      crypto::zeroize(priv);
      return a.Error(500, std::string("decrypt failed: ") + e.what());
    }
  }
  const std::string sender = member(*body, "sender_did");
  if (sender.empty()) return a.Error(400, "sender_did required for nacl mode");
  std::string key;
  try {
    key = identity::DIDToPublicKey(sender);
  } catch (const std::exception&) {
    return a.Error(400, "invalid sender DID");
  }
  try {
    std::string plain = crypto::NaClBoxDecrypt(ct, id.PrivateKey, key);
    a.JSON(200, ordered_json{{"plaintext", asText(plain)}, {"mode", mode}});
  } catch (const std::exception& e) {
    a.Error(500, std::string("decrypt failed: ") + e.what());
  }
}

DirectMessage SealPlaintext(const identity::Identity& id, const std::string& to,
                            const std::string& text) {
  if (id.DID.empty()) throw HTTPError(503, "identity not initialized");
  std::string key;
  try {
    key = identity::DIDToPublicKey(to);
  } catch (const std::exception& e) {
    throw HTTPError(400, std::string("invalid recipient DID: ") + e.what());
  }
  std::string x;
  try {
    x = crypto::Ed25519PublicToX25519Public(key);
  } catch (const std::exception&) {
    // The DID decoded but its 32 bytes are no Ed25519 point: the caller named no real key.
    throw HTTPError(400, "invalid recipient DID: not an Ed25519 public key");
  }
  crypto::HPKESealed sealed;
  try {
    sealed = crypto::HPKESeal(x, kDMInfo, "", text);
  } catch (const std::exception& e) {
    // Sealing fails only on the key it agrees with: a low-order point names no one.
    throw HTTPError(400, std::string("invalid recipient DID: ") + e.what());
  }
  return DirectMessage{.FromDID = id.DID,
                       .ToDID = to,
                       .Ciphertext = mf::Base64Encode(sealed.Ciphertext),
                       .Enc = mf::Base64Encode(sealed.EncapsulatedKey),
                       .Algo = "hpke",
                       .LocalPlaintext = text};
}

ordered_json decryptMessages(const identity::Identity& id, const std::vector<DirectMessage>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& m : list) {
    ordered_json j = ToJSON(m);
    const bool hpke =
        !id.DID.empty() && m.Algo == "hpke" && !m.Enc.empty() && !m.Ciphertext.empty();
    if (hpke && m.FromDID == id.DID && !m.LocalPlaintext.empty()) {
      j["plaintext"] = m.LocalPlaintext;
    } else if (hpke && m.ToDID == id.DID) {
      std::string ct, enc, priv;
      if (!isBase64(m.Ciphertext, &ct)) {
        j["decrypt_error"] = "invalid ciphertext encoding";
      } else if (!isBase64(m.Enc, &enc)) {
        j["decrypt_error"] = "invalid enc encoding";
      } else {
        try {
          priv = crypto::Ed25519PrivateToX25519Private(id.PrivateKey);
          try {
            j["plaintext"] = asText(crypto::HPKEOpen(priv, enc, kDMInfo, "", ct));
          } catch (const std::exception&) {
            j["decrypt_error"] = "decryption failed";
          }
        } catch (const std::exception&) {
          j["decrypt_error"] = "key conversion failed";
        }
        crypto::zeroize(priv);
      }
    }
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace velk::messages
