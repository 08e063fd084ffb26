#include "internal/crypto/primitives.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/error.h"
#include "internal/crypto/bytes.h"

namespace velk::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
using PKey = std::unique_ptr<EVP_PKEY, CtxFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

const EVP_CIPHER* GCMCipher(std::string_view key) {
  if (key.size() == 16) return EVP_aes_128_gcm();
  if (key.size() == 32) return EVP_aes_256_gcm();
  throw Errorf("invalid AES-GCM key length: {}", key.size());
}

constexpr size_t kTagSize = 16;
constexpr size_t kNonceSize = 12;

// One GCM pass; on open, tag is the expected tag and the result is false when it differs.
bool GCMRun(bool seal, std::string_view key, std::string_view nonce, std::string_view aad,
            std::string_view in, std::string& out, unsigned char* tag) {
  if (nonce.size() != kNonceSize) throw Errorf("invalid AES-GCM nonce length: {}", nonce.size());
  const EVP_CIPHER* cipher = GCMCipher(key);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw Error(OpenSSLError("aes-gcm: out of memory"));
  int ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, U(key), U(nonce), seal ? 1 : 0);
  int len = 0;
  if (ok && !aad.empty()) {
    ok = EVP_CipherUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size()));
  }
  out.assign(in.size(), '\0');
  if (ok && !in.empty()) {
    ok = EVP_CipherUpdate(ctx.get(), U(out), &len, U(in), static_cast<int>(in.size()));
  }
  if (!ok) throw Error(OpenSSLError("aes-gcm failed"));
  if (!seal && !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag)) {
    throw Error(OpenSSLError("aes-gcm: set tag failed"));
  }
  unsigned char final_block[16];
  if (EVP_CipherFinal_ex(ctx.get(), final_block, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  if (seal && !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag)) {
    throw Error(OpenSSLError("aes-gcm: get tag failed"));
  }
  return true;
}

PKey X25519Private(std::string_view scalar) {
  if (scalar.size() != 32) throw Errorf("invalid X25519 private key length: {}", scalar.size());
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(scalar), 32));
  if (!key) throw Error(OpenSSLError("invalid X25519 private key"));
  return key;
}

}  // namespace

void EnsureSodium() {
  static const int rc = sodium_init();
  if (rc < 0) throw Error("libsodium: initialisation failed");
}

std::string OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Straight from the kernel (as OpenSSL seeds itself): a program that only needs a few random
// bytes then carries none of OpenSSL's generator machinery.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t got = 0; got < n;) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      throw Error("random source failed");
    }
  }
  return out;
}

std::string HKDFExtract(std::string_view salt, std::string_view ikm) {
  static const std::string kZeroSalt(32, '\0');
  if (salt.empty()) salt = kZeroSalt;
  std::string prk(32, '\0');
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), U(ikm), ikm.size(), U(prk),
           &len) == nullptr) {
    throw Error(OpenSSLError("hmac failed"));
  }
  return prk;
}

std::string HKDFExpand(std::string_view prk, std::string_view info, size_t length) {
  if (length > 255 * 32) throw Errorf("hkdf: requested length {} too large", length);
  std::string out;
  out.reserve(length + 32);
  std::string block;  // T(i)
  std::string input;  // T(i-1) | info | i
  input.reserve(32 + info.size() + 1);
  WipeGuard wipe(block, input);
  block.reserve(32);
  for (unsigned char i = 1; out.size() < length; ++i) {
    input.assign(block);
    input.append(info);
    input.push_back(static_cast<char>(i));
    block.assign(32, '\0');
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk.size()), U(input), input.size(),
             U(block), &len) == nullptr) {
      throw Error(OpenSSLError("hmac failed"));
    }
    out.append(block, 0, std::min<size_t>(32, length - out.size()));
  }
  return out;
}

std::string AESGCMSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                       std::string_view plaintext) {
  std::string out;
  unsigned char tag[kTagSize];
  GCMRun(true, key, nonce, aad, plaintext, out, tag);
  out.append(reinterpret_cast<const char*>(tag), kTagSize);
  return out;
}

std::optional<std::string> AESGCMOpen(std::string_view key, std::string_view nonce,
                                      std::string_view aad, std::string_view ciphertext) {
  if (ciphertext.size() < kTagSize) return std::nullopt;
  unsigned char tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + ciphertext.size() - kTagSize, kTagSize);
  std::string out;
  if (!GCMRun(false, key, nonce, aad, ciphertext.substr(0, ciphertext.size() - kTagSize), out,
              tag)) {
    Wipe(out);
    return std::nullopt;
  }
  return out;
}

std::string X25519(std::string_view scalar, std::string_view peer_public) {
  if (peer_public.size() != 32) {
    throw Errorf("invalid X25519 public key length: {}", peer_public.size());
  }
  PKey priv = X25519Private(scalar);
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(peer_public), 32));
  if (!peer) throw Error(OpenSSLError("invalid X25519 public key"));
  PKeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  std::string shared(32, '\0');
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), U(shared), &len) != 1 || len != 32) {
    ERR_clear_error();
    Wipe(shared);
    // OpenSSL refuses exactly the all-zero result, which only a low-order peer key gives.
    throw Error("bad X25519 remote input: low order point");
  }
  return shared;
}

std::string X25519PublicKey(std::string_view scalar) {
  PKey priv = X25519Private(scalar);
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(priv.get(), U(pub), &len) != 1 || len != 32) {
    throw Error(OpenSSLError("x25519 public key failed"));
  }
  return pub;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) noexcept {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(public_key), 32));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), U(signature), signature.size(), U(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

void Wipe(void* p, size_t n) noexcept {
  if (n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace velk::crypto
