// Do over one libcurl easy handle per thread. curl_easy_reset between requests clears the options
// but keeps the handle's open connections, TLS sessions and DNS answers, which is where reuse
// comes from; nothing is shared between threads, so no locks.
#include "internal/httpclient/httpclient.h"
#include "internal/base/strings.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace velk::httpclient {
namespace {

// A server that sends more header bytes than this is not one we want to talk to.
constexpr size_t kMaxHeaderBytes = 256 << 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyHandle {
  CURL* h = nullptr;
  bool busy = false;
  EasyHandle() {
    GlobalInit();
    h = curl_easy_init();
  }
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct URLParts {
  std::string scheme, host, port;
};

// The URL as libcurl will read it; nullopt when it cannot.
std::optional<URLParts> SplitURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart what, unsigned flags) {
    char* p = nullptr;
    std::string out;
    if (curl_url_get(u.get(), what, &p, flags) == CURLUE_OK && p) out = p;
    curl_free(p);
    return out;
  };
  URLParts parts{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0),
                 part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

// Everything the callbacks of one transfer share.
struct Transfer {
  const Request& req;
  Response& res;
  CURL* h;
  std::uint64_t body_bytes = 0;
  size_t header_bytes = 0;
  bool body_over = false;
  bool headers_over = false;
  std::exception_ptr sink_error{};
  bool cancelled = false;
};

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.req.Cancelled && t.req.Cancelled()) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

size_t OnHeader(char* data, size_t, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, n);
  // Each answer of the exchange (interim 1xx, redirects, the final one) starts with its status
  // line; only the last one's headers are kept.
  if (line.starts_with("HTTP/")) {
    t.res.Headers.clear();
    t.res.Body.clear();
    t.header_bytes = 0;
  }
  t.header_bytes += n;
  if (t.header_bytes > kMaxHeaderBytes) {
    t.headers_over = true;
    return 0;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!t.res.Headers.empty()) {  // an obsolete folded continuation of the previous value
      auto& value = t.res.Headers.back().second;
      value += ' ';
      value += Trim(line);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t.res.Headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(Trim(line.substr(colon + 1))));
  return n;
}

size_t OnBody(char* data, size_t, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (n > t.req.MaxBodyBytes - t.body_bytes) {
    t.body_over = true;
    return 0;
  }
  t.body_bytes += n;
  long status = 0;
  curl_easy_getinfo(t.h, CURLINFO_RESPONSE_CODE, &status);
  if (!t.req.Sink || status < 200 || status >= 300) {
    t.res.Body.append(data, n);
    return n;
  }
  try {
    t.req.Sink(std::string_view(data, n));
  } catch (...) {
    t.sink_error = std::current_exception();
    return 0;
  }
  return n;
}

bool SendsBody(const Request& req) {
  return !req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
}

bool HasHeader(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.Headers) {
    if (EqualFoldASCII(k, name)) return true;
  }
  return false;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

Slist HeaderLines(const Request& req) {
  Slist list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw Error("out of memory");
    (void)list.release();
    list.reset(next);
  };
  for (const auto& [k, v] : req.Headers) {
    auto bad = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
    if (k.empty() || bad(k) || bad(v) || k.find(':') != std::string::npos) {
      throw Error(ErrRefusedURL, "invalid header: a name or value holds CR, LF or a colon");
    }
    // libcurl reads "Name:" as "drop this header" and "Name;" as "send it empty".
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  // libcurl would otherwise label every body a form and wait for 100-continue on large ones.
  if (SendsBody(req) && !HasHeader(req, "Content-Type")) add("Content-Type:");
  if (!HasHeader(req, "Expect")) add("Expect:");
  return list;
}

void SetOptions(CURL* h, const Request& req, const URLParts& url, Transfer& t, curl_slist* headers,
                char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  bool https_only = req.HTTPSOnly || url.scheme == "https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.HTTPSOnly ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.CAFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, req.CAFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // the file alone, not the system's folder
  }
  // libcurl reads 0 as "no limit"; a limit of nothing is the shortest one instead.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, req.Timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, req.ConnectTimeout.count()));
  if (req.MaxBodyBytes < static_cast<std::uint64_t>(INT64_MAX)) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.MaxBodyBytes));
  }
  if (req.MaxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.MaxRedirects));
  }
  if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Method != "GET" && req.Method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (SendsBody(req)) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (req.Cancelled) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The error of a failed transfer, in this client's words.
Error Failure(CURL* h, CURLcode rc, const Request& req, const URLParts& first, const char* errbuf) {
  std::string detail = errbuf[0] ? std::string(Trim(errbuf)) : curl_easy_strerror(rc);
  char* at = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &at);
  std::string where_url = at ? at : req.URL;
  URLParts where = SplitURL(where_url).value_or(first);
  std::string host_port = where.host + ":" + where.port;
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      if (detail.starts_with("Connection timed out") || detail.starts_with("Connection timeout") ||
          detail.starts_with("Failed to connect")) {
        return Error(ErrTimeout, "connect to " + host_port + " timed out");
      }
      return Error(ErrTimeout, "request timed out");
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
      std::string why = os_errno ? Lower(std::strerror(static_cast<int>(os_errno))) : detail;
      return Error(ErrConnect, "connect to " + host_port + ": " + why);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(ErrConnect, "cannot resolve host " + where.host);
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error(ErrTLS, "TLS verification failed: " + detail);
    case CURLE_SSL_CONNECT_ERROR:
      return Error(ErrTLS, "TLS handshake failed: " + detail);
    case CURLE_SSL_CACERT_BADFILE:
      return Error(ErrTLS, "cannot load CA file " + req.CAFile);
    case CURLE_FILESIZE_EXCEEDED:
      return Error(ErrBodyTooLarge, "body larger than " + SizeText(req.MaxBodyBytes));
    case CURLE_TOO_MANY_REDIRECTS:
      return Error(ErrTooManyRedirects,
                   fmt::format("too many redirects (limit {})", req.MaxRedirects));
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (redirects > 0) {
        return Error(ErrRefusedURL, "redirect from https to http refused: " + where_url);
      }
      return Error(ErrRefusedURL, "unsupported URL " + req.URL + ": " + detail);
    case CURLE_URL_MALFORMAT:
      return Error(ErrRefusedURL, "invalid URL " + where_url);
    case CURLE_GOT_NOTHING:
      return Error("empty reply from " + host_port);
    default:
      return Error(detail);
  }
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::string SizeText(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

Response Do(const Request& req) {
  auto url = SplitURL(req.URL);
  if (!url) throw Error(ErrRefusedURL, "invalid URL " + req.URL);
  if (url->scheme != "https" && (req.HTTPSOnly || url->scheme != "http")) {
    throw Error(ErrRefusedURL, "unsupported URL " + req.URL + ": only " +
                                   (req.HTTPSOnly ? "https is" : "http and https are") +
                                   " allowed");
  }
  Slist headers = HeaderLines(req);

  thread_local EasyHandle mine;
  // A sink that makes a request of its own finds this thread's handle busy and gets a fresh one.
  std::optional<EasyHandle> nested;
  EasyHandle* handle = &mine;
  if (mine.busy) handle = &nested.emplace();
  if (!handle->h) throw Error("cannot create an HTTP client handle");
  CURL* h = handle->h;
  handle->busy = true;
  struct Release {
    EasyHandle* e;
    ~Release() {
      curl_easy_reset(e->h);  // drops the pointers into this call's request before it goes
      e->busy = false;
    }
  } release{handle};

  Response res;
  Transfer t{.req = req, .res = res, .h = h};
  char errbuf[CURL_ERROR_SIZE] = {};
  SetOptions(h, req, *url, t, headers.get(), errbuf);
  CURLcode rc = curl_easy_perform(h);
  if (t.sink_error) std::rethrow_exception(t.sink_error);
  if (t.body_over) throw Error(ErrBodyTooLarge, "body larger than " + SizeText(req.MaxBodyBytes));
  if (t.headers_over) throw Error("response headers larger than " + SizeText(kMaxHeaderBytes));
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.cancelled) throw Error("request cancelled");
  if (rc != CURLE_OK) throw Failure(h, rc, req, *url, errbuf);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  res.Status = static_cast<int>(status);
  char* at = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &at);
  res.URL = at ? at : req.URL;
  return res;
}

}  // namespace velk::httpclient
