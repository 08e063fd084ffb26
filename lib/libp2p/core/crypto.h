// Identity keys of a host (Ed25519) and the verification of peers' keys in their protobuf form.
// Keys are immutable values and safe to share. Secret bytes are wiped on destruction.
#pragma once
#include <string>
#include <string_view>

#include "lib/libp2p/core/peer.h"

namespace libp2p {

class PrivateKey {
 public:
  // A fresh random Ed25519 key.
  static PrivateKey GenerateEd25519();
  // From the 32-byte seed, or the 64-byte seed||public form. Throws libp2p::Error on other lengths
  // or when the public half does not match the seed.
  static PrivateKey FromEd25519(std::string_view bytes);

  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  std::string Sign(std::string_view msg) const;             // 64-byte Ed25519 signature
  const std::string& PublicKeyRaw() const { return pub_; }  // 32 bytes
  std::string PublicKeyProto() const;  // protobuf PublicKey, as peer IDs and identify carry it
  PeerId ID() const;

 private:
  PrivateKey() = default;
  std::string seed_;  // 32 bytes
  std::string pub_;   // 32 bytes
};

// Verifies sig over msg with a protobuf-encoded public key. Only Ed25519 keys are accepted;
// any other type, a malformed key or a bad signature gives false. Never throws.
bool VerifySignature(std::string_view public_key_proto, std::string_view msg,
                     std::string_view sig) noexcept;

}  // namespace libp2p
