// The low-level SHA256_* calls are deprecated in OpenSSL 3 in favour of EVP, which fetches the
// algorithm from a provider on each use; they remain its fast (SHA-NI, AVX2) digest core.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "internal/crypto/sha256.h"

#include <openssl/sha.h>

namespace velk::crypto {
namespace {

SHA256_CTX* Ctx(unsigned char* storage) { return reinterpret_cast<SHA256_CTX*>(storage); }

}  // namespace

std::string SHA256(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Final();
}

Sha256::Sha256() {
  static_assert(sizeof(SHA256_CTX) <= sizeof ctx_ && alignof(SHA256_CTX) <= 8);
  SHA256_Init(Ctx(ctx_));
}

void Sha256::Update(std::string_view data) { SHA256_Update(Ctx(ctx_), data.data(), data.size()); }

std::string Sha256::Final() {
  std::string md(SHA256_DIGEST_LENGTH, '\0');
  SHA256_Final(reinterpret_cast<unsigned char*>(md.data()), Ctx(ctx_));
  return md;
}

}  // namespace velk::crypto
