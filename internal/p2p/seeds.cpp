#include "internal/p2p/seeds.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"

namespace velk::p2p {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;

namespace {

constexpr size_t kMaxBody = 1 << 20;

struct ParsedURL {
  std::string host, port, target;
};

ParsedURL ParseHTTPSURL(const std::string& url) {
  const std::string scheme = "https://";
  if (url.rfind(scheme, 0) != 0) throw Errorf("unsupported URL %s: only https is allowed", url);
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  ParsedURL u{.host = authority,
              .port = "443",
              .target = slash == std::string::npos ? "/" : rest.substr(slash)};
  if (auto colon = authority.rfind(':');
      colon != std::string::npos && authority.find(']') == std::string::npos) {
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) throw Errorf("invalid URL %s", url);
  return u;
}

asio::awaitable<http::response<http::string_body>> Get(asio::ssl::context& tls, ParsedURL u,
                                                       std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str())) {
    throw Error("TLS: cannot set server name");
  }
  stream.set_verify_callback(asio::ssl::host_name_verification(u.host));
  auto endpoints = co_await resolver.async_resolve(u.host, u.port, use_awaitable);
  beast::get_lowest_layer(stream).expires_after(timeout);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, use_awaitable);
  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, u.host);
  req.set(http::field::user_agent, "Velmora/1.1");
  co_await http::async_write(stream, req, use_awaitable);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  co_await http::async_read(stream, buf, parser, use_awaitable);
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return parser.release();
}

std::string ErrorText(const boost::system::system_error& e) {
  if (e.code() == http::error::body_limit) return "parse: body larger than 1 MiB";
  return e.code().message();
}

}  // namespace

std::string EncodeSeedList(const SeedList& list) {
  nlohmann::ordered_json j;
  j["version"] = list.Version;
  j["updated_at"] = list.UpdatedAt;
  if (!list.MinVersion.empty()) j["min_version"] = list.MinVersion;
  j["seeds"] = nlohmann::ordered_json::array();
  for (const auto& s : list.Seeds) {
    nlohmann::ordered_json e;
    e["peer_id"] = s.PeerID;
    e["addrs"] = s.Addrs;
    if (!s.Region.empty()) e["region"] = s.Region;
    if (!s.Comment.empty()) e["comment"] = s.Comment;
    j["seeds"].push_back(std::move(e));
  }
  if (!list.Signature.empty()) j["signature"] = list.Signature;
  return j.dump(2);
}

SeedList DecodeSeedList(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) throw Error("seed list is not a JSON object");
    SeedList l;
    l.Version = j.value("version", int64_t{0});
    l.UpdatedAt = j.value("updated_at", std::string());
    l.MinVersion = j.value("min_version", std::string());
    l.Signature = j.value("signature", std::string());
    if (auto it = j.find("seeds"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw Error("seeds is not an array");
      for (const auto& e : *it) {
        if (!e.is_object()) throw Error("seed entry is not an object");
        SeedEntry s;
        s.PeerID = e.value("peer_id", std::string());
        if (auto a = e.find("addrs"); a != e.end() && !a->is_null()) {
          s.Addrs = a->get<std::vector<std::string>>();
        }
        s.Region = e.value("region", std::string());
        s.Comment = e.value("comment", std::string());
        l.Seeds.push_back(std::move(s));
      }
    }
    return l;
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

std::vector<SeedPeer> parseSeedList(const SeedList& list) {
  std::vector<SeedPeer> out;
  for (const auto& s : list.Seeds) {
    SeedPeer p;
    try {
      p.ID = mf::PeerId::Parse(s.PeerID);
    } catch (const std::exception& e) {
      log::Linef("[seeds] invalid peer ID {}: {}", s.PeerID, e.what());
      continue;
    }
    for (const auto& a : s.Addrs) {
      try {
        p.Addrs.push_back(mf::Multiaddr::Parse(a));
      } catch (const std::exception&) {
      }
    }
    if (!p.Addrs.empty()) out.push_back(std::move(p));
  }
  return out;
}

SeedFetcher::SeedFetcher(std::vector<std::string> urls, std::string cache_dir,
                         SeedFetcherOptions opts)
    : urls_(std::move(urls)), cache_dir_(std::move(cache_dir)), opts_(std::move(opts)) {}

SeedList SeedFetcher::fetchURL(const std::string& url) const {
  ParsedURL u = ParseHTTPSURL(url);
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_peer);
  if (opts_.CAFile.empty()) {
    tls.set_default_verify_paths();
  } else {
    tls.load_verify_file(opts_.CAFile);
  }
  asio::io_context ioc;
  std::optional<http::response<http::string_body>> res;
  std::exception_ptr failure;
  asio::co_spawn(ioc, Get(tls, u, opts_.Timeout), [&](std::exception_ptr e, auto r) {
    if (e)
      failure = e;
    else
      res = std::move(r);
  });
  // The stream's own expiry covers each step; this bounds resolution as well.
  ioc.run_for(opts_.Timeout + std::chrono::seconds(1));
  if (!failure && !res) throw Error("request timed out");
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      throw Error(ErrorText(e));
    }
  }
  if (res->result_int() != 200) throw Errorf("HTTP {}", res->result_int());
  SeedList list;
  try {
    list = DecodeSeedList(res->body());
  } catch (const Error& e) {
    throw Error::Wrap("parse", e);
  }
  if (list.Seeds.empty()) throw Error("empty seed list");
  return list;
}

void SeedFetcher::saveToDisk(const SeedList& list) const {
  if (cache_dir_.empty()) return;
  try {
    fs::MkdirAll(cache_dir_, 0700);
    fs::WriteFileAtomic(fs::Join(cache_dir_, "remote-seeds.json"), EncodeSeedList(list), 0600);
  } catch (const std::exception&) {
    // The previous cache file stays in place.
  }
}

SeedList SeedFetcher::loadFromDisk() const {
  if (cache_dir_.empty()) throw Error("no cache directory");
  std::string path = fs::Join(cache_dir_, "remote-seeds.json");
  auto text = fs::ReadFile(path);
  if (!text) throw Errorf("open {}: cannot read file", path);
  SeedList list = DecodeSeedList(*text);
  if (list.Seeds.empty()) throw Error("cached seed list is empty");
  return list;
}

std::vector<SeedPeer> SeedFetcher::Fetch(bool force) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::system_clock::now();
  if (!force && cached_ && now - last_fetch_ < std::chrono::hours(1)) {
    return parseSeedList(*cached_);
  }
  for (const auto& url : urls_) {
    try {
      SeedList list = fetchURL(url);
      cached_ = list;
      last_fetch_ = std::chrono::system_clock::now();
      saveToDisk(list);
      return parseSeedList(list);
    } catch (const std::exception& e) {
      log::Linef("[seeds] fetch {}: {}", url, e.what());
    }
  }
  if (cached_) {
    log::Linef("[seeds] all URLs failed; using in-memory cache from {}",
               FormatRFC3339(last_fetch_));
    return parseSeedList(*cached_);
  }
  SeedList disk;
  try {
    disk = loadFromDisk();
  } catch (const std::exception& e) {
    throw Error::Wrap("all seed URLs failed and no cache", e);
  }
  cached_ = disk;
  log::Line("[seeds] all URLs failed; using on-disk cache");
  return parseSeedList(disk);
}

}  // namespace velk::p2p
