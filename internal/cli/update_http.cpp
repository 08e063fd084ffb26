#include "internal/cli/update_http.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/cli/render.h"
#include "internal/cli/update.h"

namespace velk::cli {
namespace {

// The count of bytes received so far, redrawn at most five times a second on a terminal; in a
// pipe nothing is shown.
class ProgressLine {
 public:
  explicit ProgressLine(std::string prefix) : prefix_(std::move(prefix)), tty_(stdoutTTY()) {}
  void Add(size_t n) {
    bytes_ += n;
    if (!tty_) return;
    auto now = std::chrono::steady_clock::now();
    if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    shown_ = true;
    Out("\r" + prefix_ + humanSize(static_cast<std::int64_t>(bytes_)) + " received\033[K");
  }
  void Done() {
    if (shown_) Out("\r" + prefix_ + "\033[K");
    shown_ = false;
  }

 private:
  std::string prefix_;
  bool tty_;
  bool shown_ = false;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

httpclient::Request SourceRequest(const std::string& url, std::chrono::milliseconds timeout,
                                  std::uint64_t max_body) {
  httpclient::Request req;
  req.URL = url;
  req.Timeout = timeout;
  req.MaxBodyBytes = max_body;
  // Release downloads of the code host are redirects to its file storage.
  req.MaxRedirects = url.starts_with("https://") ? 3 : 0;
  req.Headers = {{"User-Agent", "velk-update"}};
  return req;
}

void DownloadTo(const std::string& url, std::uint64_t max_body, const std::string& prefix,
                const std::function<void(std::string_view)>& write) {
  auto req = SourceRequest(url, std::chrono::seconds(300), max_body);
  ProgressLine progress(prefix);
  bool write_failed = false;
  req.Sink = [&](std::string_view piece) {
    try {
      write(piece);
    } catch (...) {
      write_failed = true;
      throw;
    }
    progress.Add(piece.size());
  };
  httpclient::Response res;
  try {
    res = httpclient::Do(req);
  } catch (const std::exception& e) {
    progress.Done();
    if (write_failed) throw;
    throw Error::Wrap("download failed", e);
  }
  progress.Done();
  if (res.Status != 200) throw Errorf("HTTP {}", res.Status);
}

SHA512::SHA512() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha512(), nullptr) != 1) {
    throw Error("sha512: cannot start a digest");
  }
}

SHA512::~SHA512() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void SHA512::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string SHA512::finish() {
  if (!done_) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
    digest_.assign(reinterpret_cast<const char*>(md), n);
    done_ = true;
  }
  return digest_;
}

std::string SHA512::Hex() { return HexEncode(finish()); }

std::string SHA512::Base64() {
  std::string raw = finish();
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace velk::cli
