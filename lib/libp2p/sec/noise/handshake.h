// Noise_XX_25519_ChaChaPoly_SHA256 as the Noise framework defines it: the cipher and symmetric
// states, the three XX messages, and the split into two transport ciphers. Pure computation on
// byte strings, no I/O; the libp2p payload and framing live in secure_conn.
//
// Not safe for concurrent use; one handshake object per connection attempt.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace libp2p::noise {

inline constexpr size_t kMaxMessage = 65535;
inline constexpr size_t kTagLen = 16;

// ChaCha20-Poly1305 with the Noise nonce layout; OpenSSL's implementation, whose context is
// kept for the life of the key (it is the hot path of every connection).
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(std::string key) : k_(std::move(key)) {}
  CipherState(const CipherState& o) : k_(o.k_), n_(o.n_) {}
  CipherState& operator=(const CipherState& o);
  ~CipherState();
  bool HasKey() const { return !k_.empty(); }
  // Appends the ciphertext (plaintext + 16-byte tag) to out.
  void EncryptWithAd(std::string_view ad, std::string_view plaintext, std::string& out);
  // One message whose plaintext is the concatenation of pieces (total bytes in all); appends
  // ciphertext and tag to out.
  void EncryptPieces(const std::string_view* pieces, size_t count, size_t skip_first, size_t total,
                     std::string& out);
  // The same, writing ciphertext and tag to dst (room for total + kTagLen bytes).
  void EncryptPiecesTo(const std::string_view* pieces, size_t count, size_t skip_first,
                       size_t total, char* dst);
  // Decrypts in place: returns false when authentication fails or the nonce is exhausted.
  bool DecryptWithAd(std::string_view ad, char* data, size_t len, size_t& plain_len);
  // The same, writing the plaintext to out (room for len - kTagLen bytes; may be data). On a
  // failure out holds unauthenticated bytes that must not be used.
  bool DecryptTo(std::string_view ad, const char* data, size_t len, char* out, size_t& plain_len);

 private:
  void* Ctx(bool encrypt);

  std::string k_;
  uint64_t n_ = 0;
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX
  bool ctx_encrypt_ = false;
};

class Handshake {
 public:
  // static_key: 32-byte X25519 private key. ephemeral_for_tests: fixed ephemeral key (tests only).
  Handshake(bool initiator, std::string static_key, std::string ephemeral_for_tests = {});
  ~Handshake();

  // The next message of the pattern carrying payload. Throws libp2p::Error when it is not this
  // side's turn.
  std::string WriteMessage(std::string_view payload);
  // Processes the peer's next message; returns its payload. Throws libp2p::Error kHandshake on a
  // bad message (short, bad point, failed decryption).
  std::string ReadMessage(std::string_view message);

  bool Complete() const { return step_ == 3; }
  const std::string& RemoteStatic() const { return rs_; }  // 32 bytes once received
  const std::string& LocalStaticPublic() const { return s_pub_; }
  const std::string& HandshakeHash() const { return h_; }
  // After Complete: (send, receive) ciphers for this side.
  void Split(CipherState& send, CipherState& recv);

  static std::string PublicFromPrivate(std::string_view priv);
  static std::string GeneratePrivate();

 private:
  void MixHash(std::string_view data);
  void MixKey(std::string_view ikm);
  void EncryptAndHash(std::string_view plain, std::string& out);
  std::string DecryptAndHash(std::string_view cipher);
  std::string DH(std::string_view priv, std::string_view pub) const;

  bool initiator_;
  int step_ = 0;  // messages processed so far
  std::string s_, s_pub_, e_, e_pub_, rs_, re_;
  std::string ck_, h_;
  CipherState cs_;
};

// HKDF of the Noise framework over HMAC-SHA256 with two outputs.
void Hkdf2(std::string_view ck, std::string_view ikm, std::string& out1, std::string& out2);

}  // namespace libp2p::noise
