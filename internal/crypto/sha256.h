// SHA-256 (FIPS 180-4) in one call or over a stream of pieces. It runs OpenSSL's digest core
// directly, without the algorithm fetching of its EVP layer, so a program that only hashes
// (the command line) does not carry OpenSSL's provider tables, and each call skips the fetch.
//
// A Sha256 is used by one thread at a time; SHA256 is stateless. Neither fails.
#pragma once

#include <string>
#include <string_view>

namespace velk::crypto {

// The 32-byte digest of data.
std::string SHA256(std::string_view data);

// Digest of the bytes handed to Update, in order. Final may be called once.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  std::string Final();  // the 32-byte digest

 private:
  // Room for OpenSSL's SHA256_CTX (112 bytes), kept opaque so that users need no OpenSSL
  // header; the source checks that it fits.
  alignas(8) unsigned char ctx_[128];
};

}  // namespace velk::crypto
