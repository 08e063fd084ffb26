#include "lib/libp2p/sec/noise/handshake.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "lib/libp2p/core/error.h"

namespace libp2p::noise {
namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";

std::string Sha256(std::string_view a, std::string_view b) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  std::string out(32, '\0');
  crypto_hash_sha256_final(&st, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Hmac(std::string_view key, std::string_view data) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()),
                                data.size());
  std::string out(32, '\0');
  crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

[[noreturn]] void Fail(const std::string& what) { throw Error(Errc::kHandshake, "noise: " + what); }

void Nonce(uint64_t n, unsigned char out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; i++) out[4 + i] = static_cast<unsigned char>(n >> (8 * i));
}

}  // namespace

void Hkdf2(std::string_view ck, std::string_view ikm, std::string& out1, std::string& out2) {
  std::string temp = Hmac(ck, ikm);
  out1 = Hmac(temp, std::string_view("\x01", 1));
  out2 = Hmac(temp, out1 + '\x02');
  sodium_memzero(temp.data(), temp.size());
}

CipherState& CipherState::operator=(const CipherState& o) {
  if (this == &o) return *this;
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
  ctx_ = nullptr;
  if (!k_.empty()) sodium_memzero(k_.data(), k_.size());
  k_ = o.k_;
  n_ = o.n_;
  return *this;
}

CipherState::~CipherState() {
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
  if (!k_.empty()) sodium_memzero(k_.data(), k_.size());
}

void* CipherState::Ctx(bool encrypt) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (ctx == nullptr || ctx_encrypt_ != encrypt) {
    if (ctx == nullptr) ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) throw Error(Errc::kOther, "noise: out of memory");
    ctx_ = ctx;
    ctx_encrypt_ = encrypt;
    auto* k = reinterpret_cast<const unsigned char*>(k_.data());
    int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k, nullptr)
                     : EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k, nullptr);
    if (ok != 1) throw Error(Errc::kOther, "noise: cipher initialisation failed");
  }
  return ctx;
}

void CipherState::EncryptWithAd(std::string_view ad, std::string_view plaintext, std::string& out) {
  if (n_ == UINT64_MAX) throw Error(Errc::kClosed, "noise: nonce exhausted");
  unsigned char nonce[12];
  Nonce(n_++, nonce);
  size_t off = out.size();
  out.resize(off + plaintext.size() + kTagLen);
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(Ctx(true));
  auto* o = reinterpret_cast<unsigned char*>(out.data() + off);
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1;
  if (ok && !ad.empty())
    ok = EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                           static_cast<int>(ad.size())) == 1;
  if (ok && !plaintext.empty())
    ok = EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                           static_cast<int>(plaintext.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx, o + plaintext.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, o + plaintext.size()) == 1;
  if (!ok) throw Error(Errc::kOther, "noise: encryption failed");
}

void CipherState::EncryptPieces(const std::string_view* pieces, size_t count, size_t skip_first,
                                size_t total, std::string& out) {
  size_t off = out.size();
  out.resize(off + total + kTagLen);
  EncryptPiecesTo(pieces, count, skip_first, total, out.data() + off);
}

void CipherState::EncryptPiecesTo(const std::string_view* pieces, size_t count, size_t skip_first,
                                  size_t total, char* dst) {
  if (n_ == UINT64_MAX) throw Error(Errc::kClosed, "noise: nonce exhausted");
  unsigned char nonce[12];
  Nonce(n_++, nonce);
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(Ctx(true));
  auto* o = reinterpret_cast<unsigned char*>(dst);
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1;
  size_t done = 0;
  for (size_t i = 0; ok && i < count && done < total; i++) {
    std::string_view p = pieces[i].substr(i == 0 ? skip_first : 0);
    size_t n = std::min(p.size(), total - done);
    int len = 0;
    if (n > 0)
      ok = EVP_EncryptUpdate(ctx, o + done, &len, reinterpret_cast<const unsigned char*>(p.data()),
                             static_cast<int>(n)) == 1;
    done += n;
  }
  int len = 0;
  ok = ok && done == total && EVP_EncryptFinal_ex(ctx, o + total, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, o + total) == 1;
  if (!ok) throw Error(Errc::kOther, "noise: encryption failed");
}

bool CipherState::DecryptWithAd(std::string_view ad, char* data, size_t len, size_t& plain_len) {
  return DecryptTo(ad, data, len, data, plain_len);
}

bool CipherState::DecryptTo(std::string_view ad, const char* data, size_t len, char* out,
                            size_t& plain_len) {
  if (len < kTagLen || n_ == UINT64_MAX) return false;
  unsigned char nonce[12];
  Nonce(n_, nonce);
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(Ctx(false));
  auto* in = reinterpret_cast<const unsigned char*>(data);
  auto* p = reinterpret_cast<unsigned char*>(out);
  size_t clen = len - kTagLen;
  // The tag is passed from a copy: SET_TAG takes a non-const pointer.
  unsigned char tag[kTagLen];
  std::memcpy(tag, in + clen, kTagLen);
  int outl = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1;
  if (ok && !ad.empty())
    ok = EVP_DecryptUpdate(ctx, nullptr, &outl, reinterpret_cast<const unsigned char*>(ad.data()),
                           static_cast<int>(ad.size())) == 1;
  if (ok && clen > 0) ok = EVP_DecryptUpdate(ctx, p, &outl, in, static_cast<int>(clen)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, p + clen, &outl) == 1;
  if (!ok) return false;
  n_++;
  plain_len = clen;
  return true;
}

Handshake::Handshake(bool initiator, std::string static_key, std::string ephemeral_for_tests)
    : initiator_(initiator), s_(std::move(static_key)), e_(std::move(ephemeral_for_tests)) {
  if (sodium_init() < 0) Fail("libsodium initialisation failed");
  if (s_.size() != 32) Fail("static key must be 32 bytes");
  s_pub_ = PublicFromPrivate(s_);
  h_ = std::string(kProtocolName);  // exactly HASHLEN bytes: used as it is
  ck_ = h_;
  MixHash("");  // empty prologue
}

Handshake::~Handshake() {
  for (auto* k : {&s_, &e_, &ck_})
    if (!k->empty()) sodium_memzero(k->data(), k->size());
}

std::string Handshake::GeneratePrivate() {
  if (sodium_init() < 0) Fail("libsodium initialisation failed");
  std::string k(32, '\0');
  randombytes_buf(k.data(), k.size());
  return k;
}

std::string Handshake::PublicFromPrivate(std::string_view priv) {
  std::string pub(32, '\0');
  crypto_scalarmult_base(reinterpret_cast<unsigned char*>(pub.data()),
                         reinterpret_cast<const unsigned char*>(priv.data()));
  return pub;
}

std::string Handshake::DH(std::string_view priv, std::string_view pub) const {
  std::string out(32, '\0');
  if (crypto_scalarmult(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(priv.data()),
                        reinterpret_cast<const unsigned char*>(pub.data())) != 0)
    Fail("bad public key");
  return out;
}

void Handshake::MixHash(std::string_view data) { h_ = Sha256(h_, data); }

void Handshake::MixKey(std::string_view ikm) {
  std::string ck, k;
  Hkdf2(ck_, ikm, ck, k);
  ck_ = std::move(ck);
  cs_ = CipherState(std::move(k));
}

void Handshake::EncryptAndHash(std::string_view plain, std::string& out) {
  size_t off = out.size();
  if (cs_.HasKey()) {
    cs_.EncryptWithAd(h_, plain, out);
  } else {
    out.append(plain);
  }
  MixHash(std::string_view(out).substr(off));
}

std::string Handshake::DecryptAndHash(std::string_view cipher) {
  if (!cs_.HasKey()) {
    MixHash(cipher);
    return std::string(cipher);
  }
  std::string buf(cipher);
  size_t n = 0;
  if (!cs_.DecryptWithAd(h_, buf.data(), buf.size(), n)) Fail("decryption failed");
  MixHash(cipher);
  buf.resize(n);
  return buf;
}

// XX:  -> e   <- e, ee, s, es   -> s, se
std::string Handshake::WriteMessage(std::string_view payload) {
  bool my_turn = (step_ % 2 == 0) == initiator_;
  if (!my_turn || step_ >= 3) Fail("not this side's turn to write");
  std::string out;
  if (step_ == 0 || step_ == 1) {
    if (e_.empty()) e_ = GeneratePrivate();
    e_pub_ = PublicFromPrivate(e_);
    out += e_pub_;
    MixHash(e_pub_);
  }
  if (step_ == 1) {
    MixKey(DH(e_, re_));          // ee
    EncryptAndHash(s_pub_, out);  // s
    MixKey(DH(s_, re_));          // es (responder's static, initiator's ephemeral)
  }
  if (step_ == 2) {
    EncryptAndHash(s_pub_, out);  // s
    MixKey(DH(s_, re_));          // se (initiator's static, responder's ephemeral)
  }
  EncryptAndHash(payload, out);
  if (out.size() > kMaxMessage) Fail("message too long");
  step_++;
  return out;
}

std::string Handshake::ReadMessage(std::string_view msg) {
  bool their_turn = (step_ % 2 == 0) != initiator_;
  if (!their_turn || step_ >= 3) Fail("unexpected handshake message");
  if (step_ == 0 || step_ == 1) {
    if (msg.size() < 32) Fail("message too short");
    re_ = std::string(msg.substr(0, 32));
    MixHash(re_);
    msg.remove_prefix(32);
  }
  if (step_ == 1) {
    MixKey(DH(e_, re_));  // ee
    if (msg.size() < 32 + kTagLen) Fail("message too short");
    rs_ = DecryptAndHash(msg.substr(0, 32 + kTagLen));
    msg.remove_prefix(32 + kTagLen);
    MixKey(DH(e_, rs_));  // es
  }
  if (step_ == 2) {
    if (msg.size() < 32 + kTagLen) Fail("message too short");
    rs_ = DecryptAndHash(msg.substr(0, 32 + kTagLen));
    msg.remove_prefix(32 + kTagLen);
    MixKey(DH(e_, rs_));  // se
  }
  std::string payload = DecryptAndHash(msg);
  step_++;
  return payload;
}

void Handshake::Split(CipherState& send, CipherState& recv) {
  if (!Complete()) Fail("handshake not complete");
  std::string k1, k2;
  Hkdf2(ck_, "", k1, k2);
  if (initiator_) {
    send = CipherState(std::move(k1));
    recv = CipherState(std::move(k2));
  } else {
    send = CipherState(std::move(k2));
    recv = CipherState(std::move(k1));
  }
}

}  // namespace libp2p::noise
