// SHA256_Init/Update/Final are deprecated in OpenSSL 3 in favour of EVP, whose one-shot
// SHA256() fetches the algorithm from a provider on every call; the low-level calls remain its
// fast digest core and keep OpenSSL's provider tables out of programs that only hash.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "lib/multiformats/multihash.h"

#include <openssl/sha.h>

#include "lib/multiformats/error.h"
#include "lib/multiformats/varint.h"

namespace mf {

std::string Multihash::Bytes() const {
  std::string out;
  PutUvarint(out, code);
  PutUvarint(out, digest.size());
  out += digest;
  return out;
}

Multihash Sum(uint64_t code, std::string_view data) {
  if (code == kIdentity) return Multihash{kIdentity, std::string(data)};
  if (code == kSha2_256) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data.data(), data.size());
    SHA256_Final(md, &ctx);
    return Multihash{kSha2_256, std::string(reinterpret_cast<const char*>(md), sizeof md)};
  }
  throw Error("multihash: unsupported hash function " + std::to_string(code));
}

Multihash ReadMultihash(std::string_view in, size_t& consumed) {
  const auto code = ReadUvarint(in);
  if (!code) throw Error("multihash: bad or truncated hash code");
  in.remove_prefix(code->length);
  const auto length = ReadUvarint(in);
  if (!length) throw Error("multihash: bad or truncated digest length");
  in.remove_prefix(length->length);
  if (length->value > in.size()) throw Error("multihash: digest shorter than its length");
  if (code->value == kSha2_256 && length->value > 32) {
    throw Error("multihash: sha2-256 digest longer than 32 bytes");
  }
  consumed = code->length + length->length + length->value;
  return Multihash{code->value, std::string(in.substr(0, length->value))};
}

Multihash DecodeMultihash(std::string_view bytes) {
  size_t consumed = 0;
  Multihash mh = ReadMultihash(bytes, consumed);
  if (consumed != bytes.size()) throw Error("multihash: trailing bytes after digest");
  return mh;
}

}  // namespace mf
