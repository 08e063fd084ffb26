#include "internal/overlay/ipv6rwc.h"

#include <algorithm>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/overlay/address.h"
#include "internal/overlay/transport.h"

namespace velk::overlay {

namespace {

// struct in6_ifreq of the kernel (linux/ipv6.h clashes with netinet/in.h).
struct ifreq6 {
  struct in6_addr addr;
  uint32_t prefixlen;
  int ifindex;
};

Error sysErr(std::string_view what) {
  return Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

std::unique_ptr<TUNDevice> TUNDevice::Create(const std::string& name, const std::string& addr16,
                                             int prefix, int mtu) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw sysErr("open /dev/net/tun");
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int rc = ::ioctl(fd, TUNSETIFF, &ifr);
  if (rc < 0 && errno == EBUSY) {
    // Taken since it was picked (another node on this host): the kernel picks a free one.
    ifr = {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "tarn%d", IFNAMSIZ - 1);
    rc = ::ioctl(fd, TUNSETIFF, &ifr);
  }
  if (rc < 0) {
    Error e = sysErr("TUNSETIFF");
    ::close(fd);
    throw e;
  }
  std::unique_ptr<TUNDevice> dev(new TUNDevice(fd, ifr.ifr_name));
  if (::pipe2(dev->wake_, O_CLOEXEC) != 0) throw sysErr("pipe");
  int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw sysErr("socket");
  auto fail = [&](std::string_view what) {
    Error e = sysErr(what);
    ::close(s);
    return e;
  };
  struct ifreq r {};
  std::strncpy(r.ifr_name, dev->name_.c_str(), IFNAMSIZ - 1);
  r.ifr_mtu = mtu;
  if (::ioctl(s, SIOCSIFMTU, &r) < 0) throw fail("set MTU");
  if (::ioctl(s, SIOCGIFINDEX, &r) < 0) throw fail("get interface index");
  ifreq6 a{};
  std::memcpy(&a.addr, addr16.data(), 16);
  a.prefixlen = static_cast<uint32_t>(prefix);
  a.ifindex = r.ifr_ifindex;
  if (::ioctl(s, SIOCSIFADDR, &a) < 0 && errno != EEXIST) throw fail("set address");
  if (::ioctl(s, SIOCGIFFLAGS, &r) < 0) throw fail("get flags");
  r.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(s, SIOCSIFFLAGS, &r) < 0) throw fail("bring up");
  ::close(s);
  return dev;
}

TUNDevice::~TUNDevice() {
  Close();
  // The device goes with its last descriptor.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (int& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
}

size_t TUNDevice::Read(void* buf, size_t n) {
  for (;;) {
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw sysErr("poll");
    }
    if (p[1].revents) return 0;
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw sysErr("read");
    }
    return static_cast<size_t>(r);
  }
}

size_t TUNDevice::Write(const void* buf, size_t n) {
  ssize_t r = ::write(fd_, buf, n);
  if (r < 0) throw sysErr("write");
  return static_cast<size_t>(r);
}

void TUNDevice::Close() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
}

keyStore::keyStore(Clock now, std::chrono::milliseconds ttl, std::chrono::milliseconds pending)
    : now_(std::move(now)), ttl_(ttl), pendingTTL_(pending) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// A sweep costs the whole table: it runs once a second, or when a table is full, and between
// sweeps the readers look at the times themselves.
void keyStore::expire() {
  auto now = now_();
  const bool full = addrToKey_.size() >= kMaxKeys || addrBuf_.size() >= kMaxPending;
  if (!full && now - lastSweep_ < std::chrono::seconds(1)) return;
  lastSweep_ = now;
  std::erase_if(addrToKey_, [&](const auto& kv) { return kv.second.until <= now; });
  std::erase_if(addrBuf_, [&](const auto& kv) { return kv.second.until <= now; });
}

std::optional<std::string> keyStore::update(const std::string& key) {
  const std::string addr = OverlayAddress(key);
  std::lock_guard lock(mu_);
  expire();
  // Full of keys heard from within the time to live: a new one is not kept (a packet for it
  // waits for a path lookup instead), so that fresh keys cannot push out known ones.
  if (addrToKey_.size() < kMaxKeys || addrToKey_.count(addr))
    addrToKey_[addr] = keyEntry{key, now_() + ttl_};
  auto it = addrBuf_.find(addr);
  if (it == addrBuf_.end() || it->second.until <= now_()) return std::nullopt;
  std::string p = std::move(it->second.packet);
  addrBuf_.erase(it);
  return p;
}

std::optional<std::string> keyStore::keyFor(const std::string& addr16) {
  std::lock_guard lock(mu_);
  expire();
  auto it = addrToKey_.find(addr16);
  if (it == addrToKey_.end() || it->second.until <= now_()) return std::nullopt;
  return it->second.key;
}

void keyStore::hold(const std::string& addr16, std::string packet) {
  std::lock_guard lock(mu_);
  expire();
  if (addrBuf_.size() >= kMaxPending && !addrBuf_.count(addr16)) return;
  addrBuf_[addr16] = pendingBuf{std::move(packet), now_() + pendingTTL_};
}

size_t keyStore::size() {
  std::lock_guard lock(mu_);
  expire();
  const auto now = now_();
  return std::count_if(addrToKey_.begin(), addrToKey_.end(),
                       [&](const auto& kv) { return kv.second.until > now; });
}

IPv6RWC::IPv6RWC(Transport* t, std::unique_ptr<TUNDevice> tun) : t_(t), tun_(std::move(tun)) {
  if (tun_) reader_ = std::thread([this] { readLoop(); });
}

IPv6RWC::~IPv6RWC() { Close(); }

void IPv6RWC::Close() {
  if (tun_) tun_->Close();
  if (reader_.joinable()) reader_.join();
}

void IPv6RWC::handleOverlayIPv6(const std::string& sender, const std::string& packet) {
  if (packet.size() < 40 || (static_cast<uint8_t>(packet[0]) >> 4) != 6) return;
  if (packet.compare(8, 16, OverlayAddress(sender)) != 0) {
    log::Linef("[tun] blocked: source address mismatch from {}", HexEncode(sender.substr(0, 8)));
    return;
  }
  if (auto waiting = store_.update(sender)) {
    try {
      t_->SendByKey(sender, *waiting);
    } catch (const std::exception&) {
    }
  }
  t_->RegisterTarnPeer(sender);
  if (t_->Filter && !t_->Filter->AllowTraffic(sender, false)) return;
  try {
    if (!tun_) throw Error("unsupported");
    tun_->Write(packet.data(), packet.size());
  } catch (const std::exception& e) {
    log::Linef("[tun] write error: {}", e.what());
  }
}

void IPv6RWC::readLoop() {
  std::string buf(65536, '\0');
  for (;;) {
    size_t n;
    try {
      n = tun_->Read(buf.data(), buf.size());
    } catch (const std::exception& e) {
      log::Linef("[tun] read error: {}", e.what());
      return;
    }
    if (n == 0) return;
    if (n < 40 || (static_cast<uint8_t>(buf[0]) >> 4) != 6) continue;
    std::string dst = buf.substr(24, 16);
    // Only overlay destinations travel the mesh.
    if ((static_cast<uint8_t>(dst[0]) & 0xfe) != 0x02) continue;
    std::string packet = buf.substr(0, n);
    if (auto key = store_.keyFor(dst)) {
      if (t_->Filter && !t_->Filter->AllowTraffic(*key, false)) continue;
      try {
        t_->SendByKey(*key, packet);
      } catch (const std::exception&) {
      }
      continue;
    }
    store_.hold(dst, std::move(packet));
    try {
      t_->packetConn().SendLookup(PartialKeyForAddr(dst));
    } catch (const std::exception&) {
    }
  }
}

}  // namespace velk::overlay
