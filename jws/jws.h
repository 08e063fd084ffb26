// Package jws: the canonical JSON text that signed records are reduced to, and EdDSA JWS tokens
// over it with an unencoded payload (RFC 7515 with the "b64": false header of RFC 7797).
//
// Every token carries the protected header {"alg":"EdDSA","kid":<kid>,"b64":false,"crit":["b64"]}
// and signs the encoded header, ".", and the raw payload bytes, in both shapes:
//   detached  <header>..<signature>            the payload travels beside the token
//   compact   <header>.<payload>.<signature>   the payload base64url-encoded, yet signed raw
// The kid is opaque text here; callers put the signer's DID in it and resolve it back to a key
// with a KeyResolver.
//
// The canonical form is the system's own, not RFC 8785: object keys sorted byte-wise, no white
// space, whole numbers as integers and other numbers in shortest positional form, and
// "<", ">", "&", U+2028, U+2029 and invalid UTF-8 bytes escaped. Signers and verifiers on every
// node must produce the same bytes, so this is the one writer of it.
//
// The package keeps no state; every function is safe for concurrent use. Failures throw
// velk::Error; the four kinds below can be tested with velk::Is, and errors that say more about
// a malformed token ("jws: malformed JWS: invalid header JSON") still test as ErrMalformed.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velk::jws {

inline const Sentinel ErrMalformed{"jws: malformed JWS"};
inline const Sentinel ErrUnsupportedAlgorithm{"jws: unsupported algorithm (must be EdDSA)"};
inline const Sentinel ErrMissingKid{"jws: missing kid in header"};
inline const Sentinel ErrSignatureInvalid{"jws: signature verification failed"};

// The protected header, written in this field order and never canonically.
struct Header {
  std::string Alg;
  std::string Kid;
  bool B64 = false;
  std::vector<std::string> Crit;
};

// Turns a token's kid into a 32-byte Ed25519 public key; throws when it cannot. Called on the
// verifying thread, so implementations must be safe for concurrent use.
class KeyResolver {
 public:
  virtual ~KeyResolver() = default;
  virtual std::string ResolveKey(std::string_view kid) const = 0;
};

// A plain function serving as a KeyResolver.
class KeyResolverFunc final : public KeyResolver {
 public:
  using Fn = std::function<std::string(std::string_view kid)>;
  explicit KeyResolverFunc(Fn fn) : fn_(std::move(fn)) {}
  std::string ResolveKey(std::string_view kid) const override { return fn_(kid); }

 private:
  Fn fn_;
};

// The canonical JSON text of a value. Throws "jws: canonicalize marshal: ..." for values JSON
// cannot hold (NaN, infinities).
std::string Canonicalize(const nlohmann::json& value);

// Any value with a JSON form (to_json); its field names and omissions are those it has
// everywhere else.
template <typename T>
std::string Canonicalize(const T& value) {
  nlohmann::json j;
  try {
    j = value;
  } catch (const std::exception& e) {
    throw Error::Wrap("jws: canonicalize marshal", e);
  }
  return Canonicalize(j);
}

// A detached token over payload, signed with a 64-byte Ed25519 private key (seed and public
// key). Throws "jws: invalid private key size" for any other length.
std::string Sign(std::string_view private_key, std::string_view kid, std::string_view payload);
// A compact token carrying payload.
std::string SignCompact(std::string_view private_key, std::string_view kid,
                        std::string_view payload);

// Checks a detached token against payload; returns normally when it is valid. An empty payload
// is a payload; std::nullopt (none given) is an error.
void Verify(std::string_view token, std::optional<std::string_view> payload,
            const KeyResolver& resolver);
// Checks a compact token and returns its payload. A detached token is checked against the
// empty payload.
std::string VerifyCompact(std::string_view token, const KeyResolver& resolver);

// The kid of a detached or compact token, read without any verification.
std::string ExtractKid(std::string_view token);

}  // namespace velk::jws
