// A yamux session ("/yamux/1.0.0") over a secured connection: stream multiplexing with
// per-stream flow-control windows that grow with the measured round-trip time, session pings,
// go-away, a stream limit and bounded queues. Internal to the host.
//
// Everything runs on the connection's strand. Streams may be used from any executor (their
// calls are carried over); Session methods must be called on the strand unless noted.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/libp2p/core/stream.h"
#include "lib/libp2p/core/transport.h"

namespace libp2p::yamux {

inline constexpr std::string_view kProtocolID = "/yamux/1.0.0";

struct Config {
  uint32_t max_window = 16 * 1024 * 1024;        // largest receive window of one stream
  size_t conn_window_budget = 64 * 1024 * 1024;  // windows grow only within this total
  size_t max_streams = 1024;
  size_t max_queued_bytes = 4 * 1024 * 1024;  // data frames waiting for the socket
  size_t max_control_frames = 4096;           // queued control frames before we give up
  uint32_t max_data_frame = 128 * 1024;
  // A session ping this often; a peer that does not answer (gone, or stuck inside a frame)
  // loses the connection. Zero switches it off.
  std::chrono::milliseconds keepalive_interval{30000};
};

class Session;

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> Make(std::unique_ptr<RawConn> conn, bool client, Config cfg);
  virtual ~Session() = default;

  using OnStream = std::function<void(std::shared_ptr<Stream>)>;
  using OnClose = std::function<void(const std::string& reason)>;
  // Starts the read and write loops. on_stream gets each inbound stream on the strand.
  virtual void Start(OnStream on_stream, OnClose on_close) = 0;
  // Opens an outbound stream. Throws kLimit (too many streams), kClosed (session closed or the
  // peer sent go-away).
  virtual boost::asio::awaitable<std::shared_ptr<Stream>> OpenStream() = 0;
  // Round-trip time of one session ping.
  virtual boost::asio::awaitable<std::chrono::nanoseconds> Ping() = 0;
  // Sends go-away (normal) and closes the connection; streams are reset. Any thread.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual size_t NumStreams() const = 0;
  virtual boost::asio::any_io_executor GetExecutor() = 0;
  // Information every stream reports about its connection.
  virtual void SetConnInfo(std::function<ConnInfo()> info) = 0;
};

// Streams of other sessions in this shape (QUIC) take their negotiated protocol through this.
class SettableProtocol {
 public:
  virtual ~SettableProtocol() = default;
  virtual void SetProtocol(const std::string& protocol) = 0;
};

// Sets the protocol of a stream made by a session (after negotiation).
void SetStreamProtocol(Stream& s, const std::string& protocol);

}  // namespace libp2p::yamux
