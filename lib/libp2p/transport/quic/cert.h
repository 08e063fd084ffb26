// The libp2p TLS identity: a self-signed X.509 certificate whose extension
// 1.3.6.1.4.1.53594.1.1 carries the host's public key and its signature over
// "libp2p-tls-handshake:" followed by the certificate's SubjectPublicKeyInfo. The certificate key
// is a fresh ECDSA P-256 key unrelated to the host key, so that any TLS stack can check it.
// Plain functions over byte strings; safe to call from any thread.
#pragma once
#include <string>
#include <string_view>

#include "lib/libp2p/core/crypto.h"
#include "lib/libp2p/core/peer.h"

namespace libp2p::tlsid {

inline constexpr std::string_view kExtensionOID = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
inline constexpr std::string_view kALPN = "libp2p";

// A certificate and its private key, both DER.
struct Identity {
  std::string cert_der;
  std::string key_der;  // PKCS#8
};
// Makes a certificate for the host key, valid from an hour ago for ten years. Throws
// libp2p::Error when the crypto library fails. Tests pass another prefix to make a certificate
// whose extension signature is wrong.
Identity MakeIdentity(const PrivateKey& host_key,
                      std::string_view signature_prefix = kSignaturePrefix);

// What the extension of a certificate claims, before any check.
struct SignedKey {
  std::string public_key;  // protobuf PublicKey of the host
  std::string signature;
};
// The DER SEQUENCE of two OCTET STRINGs. Decode throws kMalformed on anything else (trailing
// bytes, long or indefinite lengths that overrun, other tags).
std::string EncodeSignedKey(const SignedKey& k);
SignedKey DecodeSignedKey(std::string_view der);

// The remote's proven identity.
struct Verified {
  PeerId peer;
  std::string public_key;  // protobuf PublicKey
};
// Checks one certificate the way a handshake must: it parses, is within its validity period,
// its self-signature holds, it carries the extension, has no other critical extension we do
// not understand, and the host key's signature over its SubjectPublicKeyInfo verifies (Ed25519
// host keys only). Throws libp2p::Error kHandshake saying which check failed.
Verified VerifyCertificate(std::string_view cert_der);
// The peer ID the certificate's extension names, without any check (for diagnostics and tests).
PeerId ClaimedPeer(std::string_view cert_der);

}  // namespace libp2p::tlsid
