// Failure type of the libp2p library. Every operation that fails throws libp2p::Error with a code
// that callers compare (a reset stream, a time-out, an unsupported protocol) and a message that
// says what happened. Values are immutable and safe to share between threads.
#pragma once
#include <exception>
#include <stdexcept>
#include <string>

namespace libp2p {

enum class Errc {
  kOther,
  kReset,                 // the stream was reset by either side
  kTimeout,               // a deadline or time-out passed
  kClosed,                // the stream, connection or host is closed
  kEOF,                   // the stream ended before the expected bytes arrived
  kProtocolNotSupported,  // multistream-select found no common protocol
  kNoAddresses,           // nothing to dial
  kDialFailed,            // every dial attempt failed
  kPeerIDMismatch,        // the remote proved a different identity than the one dialled
  kHandshake,             // the security handshake failed (bad signature, bad message)
  kMalformed,             // a peer sent bytes that break the protocol
  kLimit,                 // a configured bound (streams, buffered bytes, message size) was hit
  kLimitedConn,           // only a limited connection exists and the caller did not allow it
};

class Error : public std::runtime_error {
 public:
  Error(Errc code, const std::string& message) : std::runtime_error(message), code_(code) {}
  explicit Error(const std::string& message) : Error(Errc::kOther, message) {}
  Errc Code() const noexcept { return code_; }

 private:
  Errc code_;
};

// True when e is a libp2p::Error with this code.
inline bool Is(const std::exception& e, Errc code) noexcept {
  auto* p = dynamic_cast<const Error*>(&e);
  return p != nullptr && p->Code() == code;
}

}  // namespace libp2p
