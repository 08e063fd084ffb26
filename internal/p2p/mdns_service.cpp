#include "internal/p2p/mdns_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <random>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace velk::p2p::mdns {

namespace asio = boost::asio;
using asio::ip::udp;

struct Service::Impl {
  ServiceOptions opts;
  asio::io_context ioc;
  udp::socket sock{ioc};
  asio::steady_timer timer{ioc};
  udp::endpoint group;
  udp::endpoint from;
  std::array<char, 9000> buf{};
  std::thread thread;
  bool started = false;

  void Send(std::string packet) {
    auto data = std::make_shared<std::string>(std::move(packet));
    sock.async_send_to(asio::buffer(*data), group, [data](boost::system::error_code, size_t) {});
  }

  void Query() {
    Send(EncodeQuery(opts.Service));
    timer.expires_after(opts.QueryInterval);
    timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) Query();
    });
  }

  void Receive() {
    sock.async_receive_from(asio::buffer(buf), from,
                            [this](boost::system::error_code ec, size_t n) {
                              if (ec == asio::error::operation_aborted || !sock.is_open()) return;
                              if (!ec) Handle(std::string_view(buf.data(), n));
                              Receive();
                            });
  }

  void Handle(std::string_view packet) {
    Message m;
    try {
      m = Parse(packet);
    } catch (const std::exception&) {
      return;  // not ours to judge: mDNS carries every program's traffic
    }
    if (AsksForService(m, opts.Service)) {
      auto addrs = opts.Addrs ? opts.Addrs() : std::vector<mf::Multiaddr>{};
      if (!addrs.empty()) Send(EncodeResponse(opts.Service, opts.Instance, opts.Self, addrs));
      return;
    }
    for (const auto& p : PeersFromResponse(m, opts.Service)) {
      if (p.ID == opts.Self || !opts.OnPeer) continue;
      try {
        opts.OnPeer(p);
      } catch (const std::exception&) {
      }
    }
  }
};

Service::Service(ServiceOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  if (impl_->opts.Instance.empty()) {
    std::random_device rd;
    std::string raw(16, '\0');
    for (auto& c : raw) c = static_cast<char>(rd());
    impl_->opts.Instance = HexEncode(raw).substr(0, 32);
  }
}

Service::~Service() { Close(); }

void Service::Start() {
  Impl& s = *impl_;
  if (s.started) return;
  try {
    auto group = asio::ip::make_address_v4(s.opts.Group);
    s.group = udp::endpoint(group, s.opts.Port);
    s.sock.open(udp::v4());
    s.sock.set_option(udp::socket::reuse_address(true));
    s.sock.bind(udp::endpoint(asio::ip::address_v4::any(), s.opts.Port));
    if (s.opts.Interface.empty()) {
      s.sock.set_option(asio::ip::multicast::join_group(group));
    } else {
      auto itf = asio::ip::make_address_v4(s.opts.Interface);
      s.sock.set_option(asio::ip::multicast::join_group(group, itf));
      s.sock.set_option(asio::ip::multicast::outbound_interface(itf));
    }
    s.sock.set_option(asio::ip::multicast::enable_loopback(true));
    s.sock.set_option(asio::ip::multicast::hops(255));
  } catch (const std::exception& e) {
    boost::system::error_code ignored;
    s.sock.close(ignored);
    throw Error(e.what());
  }
  s.started = true;
  s.Receive();
  s.Query();
  s.thread = std::thread([&s] { s.ioc.run(); });
}

void Service::Close() {
  Impl& s = *impl_;
  if (!s.started) return;
  s.started = false;
  // A timer that fired just before the cancel would query again and re-arm itself; stopping
  // the context ends the thread whatever is still queued.
  asio::post(s.ioc, [&s] {
    boost::system::error_code ignored;
    s.timer.cancel();
    s.sock.close(ignored);
    s.ioc.stop();
  });
  if (s.thread.joinable()) s.thread.join();
}

std::unique_ptr<Service> StartLANDiscovery(bool enabled, ServiceOptions opts) {
  if (!enabled) {
    log::Line("[mdns] LAN discovery disabled by config");
    return nullptr;
  }
  auto svc = std::make_unique<Service>(std::move(opts));
  try {
    svc->Start();
  } catch (const std::exception& e) {
    log::Linef("[mdns] start failed: {}", e.what());
    return nullptr;
  }
  log::Line("[mdns] LAN discovery started");
  return svc;
}

}  // namespace velk::p2p::mdns
