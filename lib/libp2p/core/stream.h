// A multiplexed stream: an ordered, bidirectional byte pipe to one peer, negotiated for one
// protocol. Streams come from Host::NewStream and from stream handlers; they are shared_ptrs.
//
// Thread-safety: one reader and one writer may use a stream at the same time, from any
// executor (calls are carried over to the connection's strand). Reset and the deadline setters
// may be called from anywhere at any time.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/libp2p/core/peer.h"

namespace libp2p {

using Clock = std::chrono::steady_clock;

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at most buf.size() bytes, waiting for at least one. Returns 0 at the end of the stream
  // (the peer closed its writing side). Throws libp2p::Error kReset, kTimeout (read deadline) or
  // kClosed (the stream or connection closed locally).
  virtual boost::asio::awaitable<size_t> ReadSome(std::span<char> buf) = 0;
  // Writes all of data, waiting for the peer's flow-control window. Throws kReset, kTimeout
  // (write deadline), kClosed (after CloseWrite or Close).
  virtual boost::asio::awaitable<void> Write(std::string_view data) = 0;
  // Half-close: tells the peer no more data follows; reading goes on. Idempotent.
  virtual boost::asio::awaitable<void> CloseWrite() = 0;
  // Closes both directions gracefully: half-closes and stops reading (unread data is dropped).
  virtual boost::asio::awaitable<void> Close() = 0;
  // Aborts both directions at once; pending and later reads and writes throw kReset.
  virtual void Reset() = 0;

  // Absolute deadlines; Clock::time_point{} (the zero value) clears them.
  virtual void SetDeadline(Clock::time_point t) = 0;
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  virtual void SetWriteDeadline(Clock::time_point t) = 0;

  virtual const std::string& Protocol() const = 0;
  virtual PeerId RemotePeer() const = 0;
  virtual ConnInfo Conn() const = 0;  // the connection the stream runs on
  // The executor the stream's work runs on (its connection's strand), empty when it has none.
  // A caller that runs its reads and writes there saves a hop to it on every call.
  virtual boost::asio::any_io_executor Executor() const { return {}; }

  // Reads exactly buf.size() bytes; kEOF when the stream ends first.
  boost::asio::awaitable<void> ReadFull(std::span<char> buf);
  // Reads until the end of the stream; kLimit when more than limit bytes arrive.
  boost::asio::awaitable<std::string> ReadAll(size_t limit);
};
using StreamPtr = std::shared_ptr<Stream>;

// Unsigned-varint length-prefixed messages, the framing of most libp2p protocols.
// ReadDelimited returns nullopt-like empty optional at a clean end of stream before the first
// byte; kLimit when the length exceeds max; kEOF/kMalformed for a cut or bad prefix.
boost::asio::awaitable<std::optional<std::string>> ReadDelimited(Stream& s, size_t max);
boost::asio::awaitable<void> WriteDelimited(Stream& s, std::string_view msg);

}  // namespace libp2p
