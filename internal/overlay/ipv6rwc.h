// The overlay's IPv6 path: the table of which key owns which overlay address (entries live 2
// minutes after the last packet or registration of their key), the bridge between the overlay
// and the TUN device in both directions, and the Linux TUN device itself.
//
// Thread-safety: keyStore and IPv6RWC are safe for concurrent use; the device is read by one
// thread and written by many.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velk::overlay {

class Transport;

// The operating system's TUN interface. Failures throw velk::Error.
class TUNDevice {
 public:
  // Creates the device (name may be empty: the kernel picks one), sets its MTU, gives it the
  // 16-byte address with prefix length prefix and brings it up. Throws when /dev/net/tun cannot
  // be opened or the device cannot be made or configured (no CAP_NET_ADMIN).
  static std::unique_ptr<TUNDevice> Create(const std::string& name, const std::string& addr16,
                                           int prefix, int mtu);
  ~TUNDevice();
  size_t Read(void* buf, size_t n);  // one packet; 0 after Close
  size_t Write(const void* buf, size_t n);
  void Close();
  const std::string& Name() const { return name_; }

 private:
  TUNDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  int wake_[2] = {-1, -1};  // lets Close end a blocked Read
  std::string name_;
};

class keyStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit keyStore(Clock now = nullptr, std::chrono::milliseconds ttl = std::chrono::minutes(2),
                    std::chrono::milliseconds pending_ttl = std::chrono::seconds(10));
  // The key owns its address for the next ttl; returns the packet waiting for that address.
  std::optional<std::string> update(const std::string& key);
  std::optional<std::string> keyFor(const std::string& addr16);
  // Keeps one packet for an address whose owner is unknown (replacing an earlier one).
  void hold(const std::string& addr16, std::string packet);
  size_t size();  // addresses whose owner is known now
  // Addresses kept; when full of owners heard from within the time to live, a new one is not.
  static constexpr size_t kMaxKeys = 8192;

 private:
  void expire();  // called with mu_ held
  struct keyEntry {
    std::string key;
    std::chrono::steady_clock::time_point until;
  };
  struct pendingBuf {
    std::string packet;
    std::chrono::steady_clock::time_point until;
  };
  Clock now_;
  std::chrono::milliseconds ttl_, pendingTTL_;
  std::mutex mu_;
  std::map<std::string, keyEntry> addrToKey_;
  std::map<std::string, pendingBuf> addrBuf_;
  std::chrono::steady_clock::time_point lastSweep_{};
  static constexpr size_t kMaxPending = 1024;
};

class IPv6RWC {
 public:
  IPv6RWC(Transport* t, std::unique_ptr<TUNDevice> tun);
  ~IPv6RWC();
  void handleOverlayIPv6(const std::string& sender, const std::string& packet);
  keyStore& store() { return store_; }
  TUNDevice* tun() { return tun_.get(); }
  void Close();

 private:
  void readLoop();  // device to overlay
  Transport* t_;
  std::unique_ptr<TUNDevice> tun_;
  keyStore store_;
  std::thread reader_;
};

}  // namespace velk::overlay
