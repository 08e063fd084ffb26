// The node's one outbound HTTP/HTTPS client: every request the node makes to another server (seed
// lists, agent runtimes, model servers, downloads) goes through Do, over libcurl.
//
//   httpclient::Request req{.URL = "https://seeds.example/seeds.json", .HTTPSOnly = true};
//   httpclient::Response res = httpclient::Do(req);   // blocks; throws velk::Error
//   if (res.Status != 200) ...
//
// Do blocks its thread for up to Request::Timeout: in the daemon, call it from the blocking pool,
// never from a coroutine on the I/O threads. TLS always verifies the peer's certificate chain and
// its host name; nothing turns that off. Environment proxy settings are ignored. Redirects are
// followed only when the request allows some, and never from https to http.
//
// Thread-safety: Do is safe for concurrent use from any number of threads. Each thread keeps one
// libcurl handle of its own, so a thread's later requests to the same server reuse its open
// connection and TLS session; the handle is freed when the thread ends. Request and Response are
// plain values owned by the caller. A sink runs on the calling thread, inside Do.
//
// Failures throw velk::Error with a clear text, carrying one of the sentinels below where a
// caller may want to tell the cases apart:
//   ErrTimeout          "request timed out" (Timeout), "connect to HOST:PORT timed out"
//   ErrConnect          "connect to HOST:PORT: connection refused", "cannot resolve host HOST"
//   ErrTLS              "TLS verification failed: <reason>", "TLS handshake failed: <reason>",
//                       "cannot load CA file PATH"
//   ErrBodyTooLarge     "body larger than 1 MiB"
//   ErrTooManyRedirects "too many redirects (limit 3)"
//   ErrRefusedURL       "unsupported URL U: only https is allowed", "invalid URL U",
//                       "redirect from https to http refused: U"
// An answer with any HTTP status, 4xx and 5xx included, is not an error: it is returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace velk::httpclient {

inline const Sentinel ErrTimeout{"request timed out"};
inline const Sentinel ErrConnect{"cannot connect"};
inline const Sentinel ErrTLS{"TLS failure"};
inline const Sentinel ErrBodyTooLarge{"body over the limit"};
inline const Sentinel ErrTooManyRedirects{"too many redirects"};
inline const Sentinel ErrRefusedURL{"URL refused"};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Receives the body of a 2xx answer piece by piece, in order; throwing from it aborts the
// request and Do rethrows that exception.
using BodySink = std::function<void(std::string_view piece)>;

struct Request {
  std::string Method = "GET";
  std::string URL{};  // http:// or https://
  // Sent in order. One named like a header the client adds itself (Host, Accept: */*) replaces
  // it. Names and values must not hold CR or LF.
  HeaderList Headers{};
  // Sent with a Content-Length when non-empty, and also when empty for POST, PUT and PATCH.
  std::string Body{};
  // The whole exchange, and its connection; 0 or less is taken as 1 ms, never as "no limit".
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
  // Most body bytes accepted, streamed or not; beyond it the request fails with ErrBodyTooLarge.
  std::uint64_t MaxBodyBytes = 16ull << 20;
  bool HTTPSOnly = false;  // refuse http:// URLs before any connection
  // Trust anchors (PEM) to verify servers with instead of the system's store; the system's store
  // when empty.
  std::string CAFile{};
  // Redirects to follow; with 0 a 3xx answer is returned as it is. A redirect may change host
  // and port; from https it may lead only to https. 301, 302 and 303 turn a POST into a GET.
  // Authorization and Cookie headers go to the first host and port only.
  int MaxRedirects = 0;
  // When set, the body of a 2xx answer goes here instead of into Response::Body (the bodies of
  // other statuses still go to Response::Body, under the same limit).
  BodySink Sink{};
  // Asked about once a second while the request runs (also while it waits on a silent server);
  // true ends it with "request cancelled". For long streams that must end with their owner.
  std::function<bool()> Cancelled{};
};

struct Response {
  int Status = 0;
  HeaderList
      Headers{};  // of the final answer, in the order received, names as the server wrote them
  std::string Body{};
  std::string URL{};  // the URL that gave this answer, after redirects

  // The first value of the header, the name compared without case; empty when absent.
  std::string Header(std::string_view name) const;
};

// One request under the request's limits; see the header comment for what throws.
Response Do(const Request& req);

// "1 MiB", "64 KiB", "1000 bytes": the limit as the body-size error names it.
std::string SizeText(std::uint64_t bytes);

}  // namespace velk::httpclient
