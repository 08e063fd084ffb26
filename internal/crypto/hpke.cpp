#include "internal/crypto/hpke.h"

#include "internal/crypto/hpke_internal.h"
#include "internal/crypto/primitives.h"

namespace velk::crypto {
namespace hpke_internal {
namespace {

constexpr std::string_view kVersion = "HPKE-v1";
constexpr size_t kKeySize = 16;
constexpr size_t kHPKENonceSize = 12;
constexpr size_t kSecretSize = 32;

void CheckX25519Length(std::string_view key) {
  if (key.size() != 32) throw Errorf("invalid X25519 key length: {}", key.size());
}

}  // namespace

std::string labeledExtract(std::string_view suite, std::string_view salt, std::string_view label,
                           std::string_view ikm) {
  std::string labeled;
  labeled.reserve(kVersion.size() + suite.size() + label.size() + ikm.size());
  WipeGuard wipe(labeled);
  labeled.append(kVersion).append(suite).append(label).append(ikm);
  return HKDFExtract(salt, labeled);
}

std::string labeledExpand(std::string_view suite, std::string_view prk, std::string_view label,
                          size_t length, std::string_view info) {
  std::string labeled;
  labeled.reserve(2 + kVersion.size() + suite.size() + label.size() + info.size());
  WipeGuard wipe(labeled);
  labeled.push_back(static_cast<char>((length >> 8) & 0xff));
  labeled.push_back(static_cast<char>(length & 0xff));
  labeled.append(kVersion).append(suite).append(label).append(info);
  try {
    return HKDFExpand(prk, labeled, length);
  } catch (const std::exception& e) {
    throw Error::Wrap("hkdf expand", e);
  }
}

std::string extractAndExpand(std::string_view dh, std::string_view kem_context,
                             std::string_view kem_label) {
  std::string prk = labeledExtract(kKEMSuiteID, "", kem_label, dh);
  WipeGuard wipe(prk);
  return labeledExpand(kKEMSuiteID, prk, "shared_secret", kSecretSize, kem_context);
}

Encap kemEncapWith(std::string_view ephemeral_private, std::string_view recipient_public,
                   std::string_view kem_label) {
  std::string enc = X25519PublicKey(ephemeral_private);
  std::string dh;
  WipeGuard wipe(dh);
  try {
    dh = X25519(ephemeral_private, recipient_public);
  } catch (const std::exception& e) {
    throw Error::Wrap("ecdh", e);
  }
  std::string context = enc + std::string(recipient_public);
  return Encap{extractAndExpand(dh, context, kem_label), std::move(enc)};
}

std::string kemDecap(std::string_view enc, std::string_view recipient_private,
                     std::string_view kem_label) {
  try {
    CheckX25519Length(enc);
  } catch (const std::exception& e) {
    throw Error::Wrap("deserialize enc", e);
  }
  std::string dh;
  WipeGuard wipe(dh);
  try {
    dh = X25519(recipient_private, enc);
  } catch (const std::exception& e) {
    throw Error::Wrap("ecdh", e);
  }
  std::string context = std::string(enc) + X25519PublicKey(recipient_private);
  return extractAndExpand(dh, context, kem_label);
}

Schedule hpkeKeySchedule(std::string_view shared_secret, std::string_view info) {
  std::string psk_id_hash = labeledExtract(kHPKESuiteID, "", "psk_id_hash", "");
  std::string info_hash = labeledExtract(kHPKESuiteID, "", "info_hash", info);
  std::string context(1, '\0');  // mode_base
  context.append(psk_id_hash).append(info_hash);
  std::string secret = labeledExtract(kHPKESuiteID, shared_secret, "secret", "");
  WipeGuard wipe(secret);
  Schedule s;
  s.Key = labeledExpand(kHPKESuiteID, secret, "key", kKeySize, context);
  s.BaseNonce = labeledExpand(kHPKESuiteID, secret, "base_nonce", kHPKENonceSize, context);
  s.Context = std::move(context);
  return s;
}

}  // namespace hpke_internal

using namespace hpke_internal;

HPKESealed HPKESeal(std::string_view recipient_public_key, std::string_view info,
                    std::string_view aad, std::string_view plaintext) {
  try {
    CheckX25519Length(recipient_public_key);
  } catch (const std::exception& e) {
    throw Error::Wrap("parse recipient key", e);
  }
  std::string ephemeral;
  try {
    ephemeral = RandomBytes(32);
  } catch (const std::exception& e) {
    throw Error::Wrap("generate ephemeral key", e);
  }
  WipeGuard wipe_ephemeral(ephemeral);
  Encap encap = kemEncapWith(ephemeral, recipient_public_key, kSystemKEMLabel);
  WipeGuard wipe_secret(encap.SharedSecret);
  Schedule s = hpkeKeySchedule(encap.SharedSecret, info);
  WipeGuard wipe_keys(s.Key, s.BaseNonce);
  return HPKESealed{std::move(encap.EncapsulatedKey),
                    AESGCMSeal(s.Key, s.BaseNonce, aad, plaintext)};
}

std::string HPKEOpen(std::string_view recipient_private_key, std::string_view encapsulated_key,
                     std::string_view info, std::string_view aad, std::string_view ciphertext) {
  try {
    CheckX25519Length(recipient_private_key);
  } catch (const std::exception& e) {
    throw Error::Wrap("parse recipient private key", e);
  }
  std::string shared = kemDecap(encapsulated_key, recipient_private_key, kSystemKEMLabel);
  WipeGuard wipe_secret(shared);
  Schedule s = hpkeKeySchedule(shared, info);
  WipeGuard wipe_keys(s.Key, s.BaseNonce);
  auto plaintext = AESGCMOpen(s.Key, s.BaseNonce, aad, ciphertext);
  if (!plaintext) throw Error(ErrDecryptionFailed);
  return std::move(*plaintext);
}

}  // namespace velk::crypto
