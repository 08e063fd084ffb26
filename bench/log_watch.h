// Waiting on a daemon's log instead of a timer: the network benchmarks look at a daemon's state
// when it has just written a line (received a message, ended an exchange), so that between
// events they send it no requests, and add no load or trace rows to the daemons they time.
// Not safe for concurrent use; one watcher per waiting thread.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

namespace velk::bench {

class LogWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // path must exist (a daemon child opens its log before it starts).
  explicit LogWatch(std::string path) : path_(std::move(path)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, path_.c_str(), IN_MODIFY) < 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot watch " + path_);
    }
  }
  ~LogWatch() { ::close(fd_); }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // Forgets the writes seen so far, as a watch opened now would. Cheaper than a new watch:
  // closing an inotify instance waits for the kernel's grace period, at times for tens of
  // milliseconds, which a timed span must not hold.
  void Rearm() {
    char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }

  // The text written since the last call (all of it on the first).
  std::string Fresh() {
    std::ifstream f(path_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(read_));
    std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Only whole lines: the daemon writes each line at once, but a read may meet one half-done.
    const size_t end = out.rfind('\n');
    out.resize(end == std::string::npos ? 0 : end + 1);
    read_ += out.size();
    return out;
  }

  // Blocks until the log is written to or timeout passes; true on a write.
  bool WaitWrite(std::chrono::milliseconds timeout) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
    return true;
  }

  // Calls check() now, on every write to the log, and for a while after one: every
  // millisecond for 20 ms, then at intervals growing with the time since (a quarter of it, at
  // most 250 ms), since the daemon logs a message as it takes it in, and the move the message
  // brings commits a moment (on a loaded disk, tens of milliseconds) later. Two seconds after
  // the last write it waits on writes alone, with one check a second for a line written before
  // the watch began. True once check() is; false when timeout passes first.
  template <class F>
  bool Until(F&& check, Clock::duration timeout) {
    using std::chrono::milliseconds;
    const auto end = Clock::now() + timeout;
    if (check()) return true;
    auto last_write = Clock::now() - std::chrono::hours(1);
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      const auto since = std::chrono::duration_cast<milliseconds>(now - last_write);
      milliseconds wait = since < milliseconds(20) ? milliseconds(1)
                          : since < milliseconds(2000)
                              ? std::clamp(since / 4, milliseconds(1), milliseconds(250))
                              : milliseconds(1000);
      wait = std::min(wait, std::chrono::duration_cast<milliseconds>(end - now) + milliseconds(1));
      if (WaitWrite(wait)) last_write = Clock::now();
      if (check()) return true;
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  size_t read_ = 0;
};

}  // namespace velk::bench
