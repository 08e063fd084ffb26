// Package crypto, internal: the unsigned byte pointers that OpenSSL and libsodium take, over the
// strings that hold our keys and messages.
#pragma once

#include <string>
#include <string_view>

namespace velk::crypto {

inline const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
inline unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace velk::crypto
