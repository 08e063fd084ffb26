// Package cert: checks that work on any kind of DID certificate (a statement signed by an
// issuer DID about a subject DID, valid within a time window): the issuer's signature, the time
// window, and a whole chain from a trusted root down to an expected subject. The kinds
// themselves (hub certificates, organisation membership certificates) belong to the features
// that define them; each implements Cert.
//
// Stateless; every function may run from any thread, reading certificates only through their
// operations. Failures throw velk::Error; the seven kinds below can be tested with velk::Is on
// every error that carries them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velk::cert {

using Time = std::chrono::system_clock::time_point;
// "Unset" for a validity bound. It lies before every real time, so no encoded date (not even
// 1970-01-01) can be mistaken for it.
inline constexpr Time kZeroTime = Time::min();

inline const Sentinel ErrInvalidSignature{"invalid signature"};
inline const Sentinel ErrCertExpired{"cert expired"};
inline const Sentinel ErrCertNotYetValid{"cert not yet valid"};
inline const Sentinel ErrEmptyChain{"empty cert chain"};
inline const Sentinel ErrUntrustedRoot{"untrusted root"};
inline const Sentinel ErrDelegationBroken{"cert chain delegation broken"};
inline const Sentinel ErrLeafMismatch{"leaf subject does not match expected"};

// What a certificate kind supplies to the checks.
class Cert {
 public:
  virtual ~Cert() = default;
  virtual std::string GetIssuerDID() const = 0;  // a did:key DID
  virtual Time GetNotAfter() const = 0;          // kZeroTime: no end
  virtual Time GetNotBefore() const = 0;         // kZeroTime: no start
  // The issuer's Ed25519 signature in standard base64 with padding (not base64url).
  virtual std::string GetSignature() const = 0;
  // The exact bytes the issuer signed; throws when they cannot be produced.
  virtual std::string GetSignaturePayload() const = 0;
  virtual std::string GetSubjectDID() const = 0;
};

// The issuer's signature over the certificate's payload.
void VerifySig(const Cert& cert);

// now must lie in [not before, not after): the start is inside the window, the end outside.
// No allowance for clock skew.
void VerifyTimeWindow(const Cert& cert, Time now);

// A chain ordered from the root, whose issuer must be one of trusted (exact text), to the leaf,
// whose subject must be expected unless expected is empty. Each certificate's signature and
// window are checked, and each issuer after the first must be the previous subject. The first
// failing check is reported.
void VerifyChain(const std::vector<const Cert*>& chain, const std::vector<std::string>& trusted,
                 std::string_view expected_leaf_did, Time now);

}  // namespace velk::cert
