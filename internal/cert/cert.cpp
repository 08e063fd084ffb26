#include "internal/cert/cert.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/crypto/primitives.h"
#include "internal/identity/identity.h"
#include "lib/multiformats/base.h"

namespace velk::cert {

void VerifySig(const Cert& cert) {
  const std::string issuer = cert.GetIssuerDID();
  std::string key;
  try {
    key = identity::DIDToPublicKey(issuer);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "decode issuer DID {}: ", Quote(issuer));
  }
  std::string payload;
  try {
    payload = cert.GetSignaturePayload();
  } catch (const std::exception& e) {
    throw Error::Wrap("canonicalize payload", e);
  }
  std::string sig;
  try {
    sig = mf::Base64Decode(cert.GetSignature());
  } catch (const std::exception& e) {
    throw Error::Wrap("decode signature", e);
  }
  if (!crypto::Ed25519Verify(key, payload, sig)) throw Error(ErrInvalidSignature);
}

void VerifyTimeWindow(const Cert& cert, Time now) {
  const Time not_before = cert.GetNotBefore();
  if (not_before != kZeroTime && now < not_before) throw Error(ErrCertNotYetValid);
  const Time not_after = cert.GetNotAfter();
  if (not_after == kZeroTime || now < not_after) return;
  throw Error(ErrCertExpired);
}

void VerifyChain(const std::vector<const Cert*>& chain, const std::vector<std::string>& trusted,
                 std::string_view expected_leaf_did, Time now) {
  if (chain.empty()) throw Error(ErrEmptyChain);
  const std::string root_issuer = chain.front()->GetIssuerDID();
  if (std::find(trusted.begin(), trusted.end(), root_issuer) == trusted.end()) {
    throw Error(ErrUntrustedRoot, fmt::format("{}: root issuer {} not in trust list",
                                              ErrUntrustedRoot.text, Quote(root_issuer)));
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    const Cert& c = *chain[i];
    try {
      VerifySig(c);
      VerifyTimeWindow(c, now);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "cert[{}]: ", i);
    }
    if (i == 0) continue;
    const std::string issuer = c.GetIssuerDID();
    const std::string prev_subject = chain[i - 1]->GetSubjectDID();
    if (issuer != prev_subject) {
      throw Error::Wrapf(Error(ErrDelegationBroken),
                         "cert[{}]: issuer {} does not match prev subject {}: ", i, Quote(issuer),
                         Quote(prev_subject));
    }
  }
  if (expected_leaf_did.empty()) return;
  const std::string leaf = chain.back()->GetSubjectDID();
  if (leaf != expected_leaf_did) {
    throw Error::Wrapf(Error(ErrLeafMismatch),
                       "leaf subject {} does not match expected {}: ", Quote(leaf),
                       Quote(expected_leaf_did));
  }
}

}  // namespace velk::cert
