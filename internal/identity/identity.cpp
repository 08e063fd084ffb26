#include "internal/identity/identity.h"

#include <sodium.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/crypto/primitives.h"
#include "internal/crypto/x25519.h"
#include "lib/multiformats/base.h"
#include "lib/multiformats/error.h"

namespace velk::identity {
namespace {

constexpr std::string_view kDIDPrefix = "did:key:z";
constexpr char kEd25519Multicodec[] = "\xed\x01";
constexpr size_t kSeedBytes = 32;
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kPrivateKeyBytes = 64;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void Wipe(std::string& s) noexcept { crypto::Wipe(s); }

// Owns a secret buffer and wipes it on every way out of a scope.
struct Scrubbed {
  std::string bytes;
  ~Scrubbed() { Wipe(bytes); }
};

// The public key of a seed.
std::string PublicKeyOfSeed(std::string_view seed) {
  crypto::EnsureSodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, U(seed));
  sodium_memzero(sk, sizeof sk);
  return std::string(reinterpret_cast<char*>(pk), sizeof pk);
}

Identity FromPrivateKey(std::string private_key) {
  Identity id;
  id.PublicKey = private_key.substr(kSeedBytes);
  id.PrivateKey = std::move(private_key);
  id.DID = PublicKeyToDID(id.PublicKey);
  return id;
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') throw Error("$HOME is not defined");
  return home;
}

std::string OldIdentityPath(const std::string& home) {
  return fs::Join(fs::Join(fs::Join(home, ".velk"), "velk"), "identity.json");
}

}  // namespace

Identity& Identity::operator=(const Identity& o) {
  if (this == &o) return *this;
  Wipe(PrivateKey);
  PrivateKey = o.PrivateKey;
  PublicKey = o.PublicKey;
  DID = o.DID;
  return *this;
}

Identity& Identity::operator=(Identity&& o) noexcept {
  if (this == &o) return *this;
  Wipe(PrivateKey);
  PrivateKey = std::move(o.PrivateKey);
  PublicKey = std::move(o.PublicKey);
  DID = std::move(o.DID);
  return *this;
}

Identity::~Identity() { Wipe(PrivateKey); }

std::string Identity::Sign(std::string_view message) const {
  crypto::EnsureSodium();
  if (PrivateKey.size() != kPrivateKeyBytes) throw Error("sign: identity has no private key");
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, U(message), message.size(), U(PrivateKey));
  return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}

bool Identity::Verify(std::string_view message, std::string_view signature) const {
  crypto::EnsureSodium();
  if (signature.size() != crypto_sign_BYTES || PublicKey.size() != kPublicKeyBytes) return false;
  return crypto_sign_verify_detached(U(signature), U(message), message.size(), U(PublicKey)) == 0;
}

void Identity::Save(const std::string& path) const {
  try {
    fs::MkdirAll(fs::Dir(path), 0700);
  } catch (const std::exception& e) {
    throw Error::Wrap("create identity dir", e);
  }
  Scrubbed data;
  try {
    // Built in one buffer of the final size so that no stray copy of the key is left behind.
    Scrubbed b64{mf::Base64Encode(PrivateKey)};
    constexpr std::string_view kOpen = "{\"private_key\":\"", kClose = "\"}";
    data.bytes.reserve(kOpen.size() + b64.bytes.size() + kClose.size());
    data.bytes.append(kOpen).append(b64.bytes).append(kClose);
  } catch (const std::exception& e) {
    throw Error::Wrap("marshal identity", e);
  }
  try {
    fs::WriteFileAtomic(path, data.bytes, 0600);
  } catch (const std::exception& e) {
    throw Error::Wrap("write identity file", e);
  }
}

mf::PeerId Identity::PeerID() const { return mf::PeerId::FromEd25519PublicKey(PublicKey); }

Identity Generate() {
  crypto::EnsureSodium();
  Scrubbed seed;
  try {
    seed.bytes = crypto::RandomBytes(kSeedBytes);
  } catch (const std::exception& e) {
    throw Error::Wrap("generate ed25519 key", e);
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];  // seed || public key
  crypto_sign_seed_keypair(pk, sk, U(seed.bytes));
  std::string private_key(reinterpret_cast<char*>(sk), sizeof sk);
  sodium_memzero(sk, sizeof sk);
  return FromPrivateKey(std::move(private_key));
}

std::string PublicKeyToDID(std::string_view public_key) {
  std::string prefixed(kEd25519Multicodec, 2);
  prefixed.append(public_key);
  return std::string(kDIDPrefix) + mf::Base58Encode(prefixed);
}

std::string DIDToPublicKey(std::string_view did) {
  if (did.substr(0, kDIDPrefix.size()) != kDIDPrefix) {
    throw Errorf("invalid did:key format: must start with {}", Quote(kDIDPrefix));
  }
  std::string decoded;
  try {
    decoded = mf::Base58Decode(did.substr(kDIDPrefix.size()));
  } catch (const mf::Error& e) {
    throw Error::Wrap("base58 decode", e);
  }
  if (decoded.size() < 2 || decoded.compare(0, 2, kEd25519Multicodec, 2) != 0) {
    throw Error("invalid multicodec: expected 0xed01 for Ed25519");
  }
  if (decoded.size() - 2 != kPublicKeyBytes) {
    throw Errorf("invalid public key length: got {}, want {}", decoded.size() - 2, kPublicKeyBytes);
  }
  return decoded.substr(2);
}

namespace detail {

bool isInContainerAt(const std::string& root) {
  return fs::Exists(root + "/.dockerenv") || fs::Exists(root + "/run/.containerenv");
}

std::string DefaultIdentityPathAt(const std::string& root) {
  const char* data_dir = std::getenv("VELMORA_DATA_DIR");
  if (data_dir != nullptr && *data_dir != '\0') {
    return fs::Join(fs::Join(data_dir, "velk"), "identity.json");
  }
  if (isInContainerAt(root) && fs::Exists(root + "/opt/data")) {
    return "/opt/data/.velk/velk/identity.json";
  }
  try {
    return OldIdentityPath(HomeDir());
  } catch (const std::exception& e) {
    throw Error::Wrap("get home dir", e);
  }
}

}  // namespace detail

bool isInContainer() { return detail::isInContainerAt(""); }

std::string DefaultIdentityPath() { return detail::DefaultIdentityPathAt(""); }

Identity Load(const std::string& path) {
  Scrubbed text;
  try {
    auto content = fs::ReadFile(path);
    if (!content) throw Error("open " + path + ": No such file or directory");
    text.bytes = std::move(*content);
  } catch (const std::exception& e) {
    throw Error::Wrap("read identity file", e);
  }
  Scrubbed key;
  try {
    nlohmann::json j = nlohmann::json::parse(text.bytes);
    if (!j.is_object()) throw Error("identity file is not a JSON object");
    const auto it = j.find("private_key");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_string()) throw Error("private_key is not a base64 text");
      std::string& b64 = it->get_ref<std::string&>();
      try {
        key.bytes = mf::Base64Decode(b64);
      } catch (...) {
        Wipe(b64);
        throw;
      }
      Wipe(b64);
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("unmarshal identity", e);
  }
  if (key.bytes.size() != kPrivateKeyBytes) {
    throw Errorf("invalid private key length: got {}, want {}", key.bytes.size(), kPrivateKeyBytes);
  }
  // A file whose public half is not the key of its seed would sign with one key and name
  // itself by another; refuse it rather than pass a broken identity on.
  const std::string_view seed = std::string_view(key.bytes).substr(0, kSeedBytes);
  if (PublicKeyOfSeed(seed) != std::string_view(key.bytes).substr(kSeedBytes)) {
    throw Error("invalid private key: public key does not match the seed");
  }
  return FromPrivateKey(key.bytes);
}

Identity LoadOrGenerate() {
  const std::string path = DefaultIdentityPath();
  if (fs::Exists(path)) return Load(path);

  std::string home;
  try {
    home = HomeDir();
  } catch (const Error&) {
  }
  if (!home.empty()) {
    const std::string old = OldIdentityPath(home);
    if (old != path && fs::Exists(old)) {
      try {
        Identity id = Load(old);
        id.Save(path);
        return id;
      } catch (const std::exception&) {
        // An unusable old file is not this start's problem: a fresh identity follows.
      }
    }
  }

  Identity id = Generate();
  try {
    id.Save(path);
  } catch (const std::exception& e) {
    throw Error::Wrap("save new identity", e);
  }
  return id;
}

std::string Ed25519PrivateToX25519Private(std::string_view private_key) {
  return crypto::Ed25519PrivateToX25519Private(private_key);
}

std::string Ed25519PrivateToX25519Public(std::string_view private_key) {
  return crypto::Ed25519PrivateToX25519Public(private_key);
}

std::string Ed25519PublicToX25519Public(std::string_view public_key) {
  return crypto::Ed25519PublicToX25519Public(public_key);
}

}  // namespace velk::identity
