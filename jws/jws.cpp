#include "jws/jws.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "jws/internal.h"
#include "lib/multiformats/base.h"

namespace velk::jws {
namespace {

constexpr size_t kPrivateKeySize = 64;
constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;

Error Malformed(std::string_view detail) {
  return Error(ErrMalformed, fmt::format("{}: {}", ErrMalformed.text, detail));
}

struct Parts {
  std::string_view header, payload, signature;
};

// Cuts at "." into at most three parts, the third keeping any further dots.
Parts Split(std::string_view token) {
  const size_t a = token.find('.');
  if (a == std::string_view::npos) throw Error(ErrMalformed);
  const size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos) throw Error(ErrMalformed);
  return {token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

std::string encodeHeader(std::string_view kid) {
  std::string h = R"({"alg":"EdDSA","kid":)";
  internal::writeString(h, kid);
  h += R"(,"b64":false,"crit":["b64"]})";
  return mf::Base64URLEncode(h);
}

// A JSON member read into a header field: absent and null leave the field as it is, another
// type than the field's makes the header invalid.
void ReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument("wrong type");
  out = it->get<std::string>();
}

Header ParseHeader(std::string_view encoded) {
  std::string text;
  try {
    text = mf::Base64URLDecode(encoded);
  } catch (const std::exception&) {
    throw Malformed("invalid header encoding");
  }
  Header h;
  try {
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) throw std::invalid_argument("byte order mark");
    const auto j = velk::ParseJSON(text);
    if (j.is_null()) return h;
    if (!j.is_object()) throw std::invalid_argument("not an object");
    ReadString(j, "alg", h.Alg);
    ReadString(j, "kid", h.Kid);
    if (auto it = j.find("b64"); it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) throw std::invalid_argument("wrong type");
      h.B64 = it->get<bool>();
    }
    if (auto it = j.find("crit"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::invalid_argument("wrong type");
      for (const auto& el : *it) {
        if (!el.is_string()) throw std::invalid_argument("wrong type");
        h.Crit.push_back(el.get<std::string>());
      }
    }
  } catch (const std::exception&) {
    throw Malformed("invalid header JSON");
  }
  return h;
}

std::string SignInput(std::string_view encoded_header, std::string_view payload) {
  std::string input;
  input.reserve(encoded_header.size() + 1 + payload.size());
  input.append(encoded_header).append(".").append(payload);
  return input;
}

std::string SignRaw(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kPrivateKeySize) throw Error("jws: invalid private key size");
  static const int sodium_ready = sodium_init();
  if (sodium_ready < 0) throw Error("jws: libsodium initialisation failed");
  // libsodium signs with the stored public half of the 64-byte key, as the other Ed25519
  // libraries of the network do, instead of recomputing it from the seed.
  std::array<unsigned char, kSignatureSize> sig;
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), reinterpret_cast<const unsigned char*>(private_key.data()));
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

// Signatures already found good. A node meets the same signed message more than once (a move
// comes by gossip and by the direct stream, a credit message again with the task that carries
// it), and an Ed25519 check costs about forty times the hash that recognises a repeat. The key
// is a digest of the public key, the signature and the signed bytes together, so only the very
// bytes that passed pass again; a failure is never kept. Safe for concurrent use.
class verifiedCache {
 public:
  using Digest = std::array<unsigned char, 32>;

  static Digest DigestOf(std::string_view key, std::string_view sig, std::string_view input) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, sizeof(Digest));
    for (std::string_view part : {key, sig, input}) {
      crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(part.data()),
                                part.size());
    }
    Digest d;
    crypto_generichash_final(&st, d.data(), d.size());
    return d;
  }
  bool Has(const Digest& d) {
    std::lock_guard lock(mu_);
    return seen_.contains(d);
  }
  void Add(const Digest& d) {
    std::lock_guard lock(mu_);
    if (!seen_.insert(d).second) return;
    order_.push_back(d);
    if (order_.size() > kMax) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  static constexpr size_t kMax = 4096;
  struct hash {
    size_t operator()(const Digest& d) const {
      size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  std::mutex mu_;
  std::unordered_set<Digest, hash> seen_;
  std::deque<Digest> order_;  // oldest first
};

verifiedCache& VerifiedCache() {
  static verifiedCache c;
  return c;
}

void verify(std::string_view encoded_header, std::string_view payload,
            std::string_view encoded_signature, const KeyResolver& resolver) {
  const Header h = ParseHeader(encoded_header);
  if (h.Alg != "EdDSA") throw Error(ErrUnsupportedAlgorithm);
  if (h.Kid.empty()) throw Error(ErrMissingKid);
  for (const auto& c : h.Crit) {
    if (c != "b64") throw Malformed("unsupported critical extension " + Quote(c));
  }
  std::string key;
  try {
    key = resolver.ResolveKey(h.Kid);
  } catch (const std::exception& e) {
    throw Error::Wrap("jws: resolve key", e);
  }
  if (key.size() != kPublicKeySize) throw Error("jws: invalid public key size");
  std::string sig;
  try {
    sig = mf::Base64URLDecode(encoded_signature);
  } catch (const std::exception&) {
    throw Malformed("invalid signature encoding");
  }
  if (sig.size() != kSignatureSize) throw Error(ErrSignatureInvalid);
  static const int sodium_ready = sodium_init();
  if (sodium_ready < 0) throw Error("jws: libsodium initialisation failed");
  // libsodium's check, the one the signing side uses: about half the CPU of OpenSSL's, and it
  // also refuses the small-order keys under which anyone could sign.
  const std::string input = SignInput(encoded_header, payload);
  const verifiedCache::Digest seen = verifiedCache::DigestOf(key, sig, input);
  if (VerifiedCache().Has(seen)) return;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(input.data()),
                                  input.size(),
                                  reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    throw Error(ErrSignatureInvalid);
  }
  VerifiedCache().Add(seen);
}

}  // namespace

std::string Sign(std::string_view private_key, std::string_view kid, std::string_view payload) {
  if (private_key.size() != kPrivateKeySize) throw Error("jws: invalid private key size");
  const std::string header = encodeHeader(kid);
  return header + ".." + mf::Base64URLEncode(SignRaw(private_key, SignInput(header, payload)));
}

std::string SignCompact(std::string_view private_key, std::string_view kid,
                        std::string_view payload) {
  if (private_key.size() != kPrivateKeySize) throw Error("jws: invalid private key size");
  const std::string header = encodeHeader(kid);
  const std::string sig = SignRaw(private_key, SignInput(header, payload));
  return header + "." + mf::Base64URLEncode(payload) + "." + mf::Base64URLEncode(sig);
}

void Verify(std::string_view token, std::optional<std::string_view> payload,
            const KeyResolver& resolver) {
  const Parts p = Split(token);
  if (!p.payload.empty()) throw Malformed("expected detached payload (empty middle part)");
  if (!payload) throw Malformed("detached JWS requires payload parameter");
  verify(p.header, *payload, p.signature, resolver);
}

std::string VerifyCompact(std::string_view token, const KeyResolver& resolver) {
  const Parts p = Split(token);
  std::string payload;
  if (!p.payload.empty()) {
    try {
      payload = mf::Base64URLDecode(p.payload);
    } catch (const std::exception&) {
      throw Malformed("invalid payload encoding");
    }
  }
  verify(p.header, payload, p.signature, resolver);
  return payload;
}

std::string ExtractKid(std::string_view token) {
  const Parts p = Split(token);
  Header h = ParseHeader(p.header);
  if (h.Kid.empty()) throw Error(ErrMissingKid);
  return std::move(h.Kid);
}

}  // namespace velk::jws
