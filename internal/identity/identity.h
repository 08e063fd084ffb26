// The node identity: one long-lived Ed25519 key pair that signs what the node publishes, is its
// libp2p host key, and names it on the network as a did:key DID. Also the identity file (where
// it lives, loading, first-start creation and carry-over from the old home location) and the
// conversions of Ed25519 keys into X25519 keys for key agreement.
//
// An Identity is built once and then only read; share one object between tasks without
// locking. Its private key is secret: it is never logged, and the object wipes it when
// destroyed. All failures throw velk::Error.
#pragma once

#include <string>
#include <string_view>

#include "lib/multiformats/peerid.h"

namespace velk::identity {

class Identity {
 public:
  Identity() = default;
  Identity(const Identity&) = default;
  Identity(Identity&&) = default;
  // Assignments wipe the private key they replace.
  Identity& operator=(const Identity& o);
  Identity& operator=(Identity&& o) noexcept;
  ~Identity();

  // The 64-byte Ed25519 private key: the 32-byte seed, then the 32-byte public key.
  std::string PrivateKey;
  // The 32-byte Ed25519 public key, the second half of PrivateKey.
  std::string PublicKey;
  // PublicKeyToDID(PublicKey).
  std::string DID;

  // The pure Ed25519 signature (64 bytes) of message.
  std::string Sign(std::string_view message) const;
  // True exactly when signature is a valid Ed25519 signature of message under PublicKey; a
  // signature of any length but 64 gives false, not an error.
  bool Verify(std::string_view message, std::string_view signature) const;
  // Writes the identity file at path (folder 0700, file 0600). The file is replaced through
  // "<path>.tmp" and a rename, so a crash leaves the old file or the new one, never a part.
  void Save(const std::string& path) const;
  // The libp2p peer ID of the key, the host key being this same key ("12D3KooW...").
  mf::PeerId PeerID() const;
};

// A new key pair from the system's cryptographic random source.
Identity Generate();

// "did:key:z" + base58btc(0xED 0x01 || key). Does not check the length of key.
std::string PublicKeyToDID(std::string_view public_key);
// The 32-byte key named by a did:key DID of an Ed25519 key. The point is not checked.
std::string DIDToPublicKey(std::string_view did);

// Where the identity file lives: $VELMORA_DATA_DIR/velk/identity.json when that variable is
// set and not empty; "/opt/data/.velk/velk/identity.json" in a container that has /opt/data;
// otherwise $HOME/.velk/velk/identity.json (an error when there is no home folder).
std::string DefaultIdentityPath();
// Whether the process runs in a container ("/.dockerenv" or "/run/.containerenv" exists).
bool isInContainer();

// Reads an identity file. A missing, damaged or wrong-length file, or one whose public half is
// not the key of its seed, is refused and left as it is.
Identity Load(const std::string& path);
// The node identity at start-up: the file at DefaultIdentityPath(); else a copy of the one at
// the old home location; else a new identity, saved first.
Identity LoadOrGenerate();

// X25519 keys of Ed25519 keys, for key agreement with the same identities; the arithmetic is
// internal/crypto/x25519.h, whose errors these pass on unchanged.
// The clamped X25519 scalar of a 64-byte private key (its public half is not used).
std::string Ed25519PrivateToX25519Private(std::string_view private_key);
// The X25519 public key of that scalar.
std::string Ed25519PrivateToX25519Public(std::string_view private_key);
// The Montgomery u-coordinate of an Edwards public key. Non-canonical encodings of curve
// points are accepted; anything off the curve is refused; the neutral point gives zeros.
std::string Ed25519PublicToX25519Public(std::string_view public_key);

namespace detail {
// The container and data-folder probes of DefaultIdentityPath, looked up under root instead
// of "/" so that tests can stage them. The returned path is always the fixed one.
bool isInContainerAt(const std::string& root);
std::string DefaultIdentityPathAt(const std::string& root);
}  // namespace detail

}  // namespace velk::identity
