// What the update and data downloads share: requests to a release source through the node's
// one HTTP client, streamed downloads with a progress line on a terminal, and SHA-512 digests.
// Internal to the update commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/httpclient/httpclient.h"

namespace velk::cli {

// A GET of url under the time-out and body limit. Redirects are followed only from https (and
// then only to https), so a loopback http source never leads elsewhere.
httpclient::Request SourceRequest(const std::string& url, std::chrono::milliseconds timeout,
                                  std::uint64_t max_body);

// GETs url (300 s for the whole exchange) and hands the body of a 200 answer to write, piece by
// piece. Throws velk::Error "download failed: …" (also for a body over max_body) or "HTTP %d";
// an exception thrown by write is rethrown as it is. On a terminal a progress line is shown
// after prefix and removed again, leaving prefix on the line.
void DownloadTo(const std::string& url, std::uint64_t max_body, const std::string& prefix,
                const std::function<void(std::string_view)>& write);

class SHA512 {
 public:
  SHA512();
  ~SHA512();
  SHA512(const SHA512&) = delete;
  SHA512& operator=(const SHA512&) = delete;
  void Update(std::string_view data);
  std::string Hex();     // lowercase; ends the digest
  std::string Base64();  // standard alphabet with padding; ends the digest

 private:
  std::string finish();
  void* ctx_;
  std::string digest_;
  bool done_ = false;
};

}  // namespace velk::cli
