// Test helpers: an in-memory connection whose two ends are RawConns on one strand, a
// transport that hands the two ends to two hosts dialling each other (a simultaneous open),
// a made-up network with NAT aliases, and a scripted peer that plays fixed bytes and records
// what it is sent.
//
// Pipe ends must be used on their strand (GetExecutor), as the host does. Buffers are
// unbounded: for tests only.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/core/transport.h"

namespace libp2p::testing {

class PipeEnd : public RawConn {
 public:
  struct Shared {
    explicit Shared(const boost::asio::any_io_executor& ex)
        : ex(ex), waiters{detail::Waiter(ex), detail::Waiter(ex)} {}
    boost::asio::any_io_executor ex;
    std::string data[2];  // data[i]: bytes on their way to end i
    size_t off[2] = {0, 0};
    bool closed = false;
    detail::Waiter waiters[2];
  };

  PipeEnd(std::shared_ptr<Shared> sh, int side, Multiaddr local, Multiaddr remote, bool simopen)
      : sh_(std::move(sh)),
        side_(side),
        local_(std::move(local)),
        remote_(std::move(remote)),
        simopen_(simopen) {}
  // Like a socket, a dropped end ends the connection for the other one.
  ~PipeEnd() override {
    auto sh = sh_;
    boost::asio::post(sh->ex, [sh]() {
      sh->closed = true;
      sh->waiters[0].Notify();
      sh->waiters[1].Notify();
    });
  }

  boost::asio::any_io_executor GetExecutor() override { return sh_->ex; }
  boost::asio::awaitable<size_t> ReadSome(std::span<char> buf) override {
    auto& in = sh_->data[side_];
    auto& off = sh_->off[side_];
    while (off == in.size()) {
      if (sh_->closed) co_return 0;
      co_await sh_->waiters[side_].Wait();
    }
    size_t n = std::min(buf.size(), in.size() - off);
    std::memcpy(buf.data(), in.data() + off, n);
    off += n;
    if (off == in.size()) {
      in.clear();
      off = 0;
    }
    co_return n;
  }
  boost::asio::awaitable<void> Write(std::string_view data) override {
    if (sh_->closed) throw Error(Errc::kClosed, "pipe closed");
    sh_->data[1 - side_].append(data);
    sh_->waiters[1 - side_].Notify();
    co_return;
  }
  bool SimultaneousOpen() const override { return simopen_; }
  void Close() override {
    auto sh = sh_;
    boost::asio::dispatch(sh->ex, [sh]() {
      sh->closed = true;
      sh->waiters[0].Notify();
      sh->waiters[1].Notify();
    });
  }
  Multiaddr LocalAddr() const override { return local_; }
  Multiaddr RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Shared> sh_;
  int side_;
  Multiaddr local_, remote_;
  bool simopen_;
};

// Two hosts that dial each other at once over one connection: each host gets a transport for
// its side; both dials return the two ends of the same pipe, marked as simultaneous opens.
class SimOpenBoard {
 public:
  SimOpenBoard(boost::asio::io_context& ioc, Multiaddr a, Multiaddr b)
      : st_(std::make_shared<State>()) {
    st_->addrs[0] = std::move(a);
    st_->addrs[1] = std::move(b);
    auto sh = std::make_shared<PipeEnd::Shared>(boost::asio::make_strand(ioc));
    st_->ends[0] = std::make_unique<PipeEnd>(sh, 0, st_->addrs[0], st_->addrs[1], true);
    st_->ends[1] = std::make_unique<PipeEnd>(sh, 1, st_->addrs[1], st_->addrs[0], true);
  }

  // The transport of side i (0 or 1): it dials only the other side's address.
  std::shared_ptr<Transport> TransportFor(int i) { return std::make_shared<Side>(st_, i); }
  const Multiaddr& Addr(int i) const { return st_->addrs[i]; }

 private:
  struct State {
    Multiaddr addrs[2];
    std::mutex mu;
    std::unique_ptr<RawConn> ends[2];
  };
  class Side : public Transport {
   public:
    Side(std::shared_ptr<State> st, int i) : st_(std::move(st)), i_(i) {}
    std::string Name() const override { return "simopen"; }
    bool CanDial(const Multiaddr& a) const override { return a == st_->addrs[1 - i_]; }
    bool CanListen(const Multiaddr&) const override { return false; }
    boost::asio::awaitable<std::unique_ptr<RawConn>> Dial(const Multiaddr&) override {
      std::unique_ptr<RawConn> end;
      {
        std::lock_guard lock(st_->mu);
        end = std::move(st_->ends[i_]);
      }
      if (!end) throw Error(Errc::kDialFailed, "simopen: already dialled");
      co_return end;
    }
    std::unique_ptr<Listener> Listen(const Multiaddr&) override {
      throw Error("simopen: cannot listen");
    }

   private:
    std::shared_ptr<State> st_;
    int i_;
  };

  std::shared_ptr<State> st_;
};

// A made-up network between hosts of one process: listeners at any address, dials from a
// fixed source address, and aliases that stand for a NAT (dials to the public address reach a
// listener at a private one). Each connection is a pipe on a strand of its own.
class MemNet {
 public:
  explicit MemNet(boost::asio::io_context& ioc) : st_(std::make_shared<State>(ioc)) {}

  // Dials to public_addr reach the listener at listen_addr.
  void Alias(const Multiaddr& public_addr, const Multiaddr& listen_addr) {
    std::lock_guard lock(st_->mu);
    st_->aliases[public_addr] = listen_addr;
  }
  // The transport of a host whose connections leave from source.
  std::shared_ptr<Transport> TransportFrom(Multiaddr source) {
    return std::make_shared<Side>(st_, std::move(source));
  }

 private:
  struct Queue {
    std::mutex mu;
    std::deque<std::unique_ptr<RawConn>> conns;
    bool closed = false;
  };
  struct State {
    explicit State(boost::asio::io_context& ioc) : ioc(ioc) {}
    boost::asio::io_context& ioc;
    std::mutex mu;
    std::map<Multiaddr, std::shared_ptr<Queue>> listeners;
    std::map<Multiaddr, Multiaddr> aliases;
    std::shared_ptr<Queue> Route(const Multiaddr& a, Multiaddr* at) {
      std::lock_guard lock(mu);
      auto target = aliases.contains(a) ? aliases[a] : a;
      auto it = listeners.find(target);
      if (it == listeners.end()) return nullptr;
      *at = target;
      return it->second;
    }
  };
  class MemListener : public Listener {
   public:
    MemListener(std::shared_ptr<Queue> q, Multiaddr addr) : q_(std::move(q)), addr_(addr) {}
    boost::asio::awaitable<std::unique_ptr<RawConn>> Accept() override {
      // Polls: dialers run on other strands, and a test network carries few connections.
      while (true) {
        {
          std::lock_guard lock(q_->mu);
          if (q_->closed) throw Error(Errc::kClosed, "listener closed");
          if (!q_->conns.empty()) {
            auto c = std::move(q_->conns.front());
            q_->conns.pop_front();
            co_return c;
          }
        }
        co_await detail::Sleep(std::chrono::milliseconds(2));
      }
    }
    Multiaddr Addr() const override { return addr_; }
    void Close() override {
      std::lock_guard lock(q_->mu);
      q_->closed = true;
    }

   private:
    std::shared_ptr<Queue> q_;
    Multiaddr addr_;
  };
  class Side : public Transport {
   public:
    Side(std::shared_ptr<State> st, Multiaddr src) : st_(std::move(st)), src_(std::move(src)) {}
    std::string Name() const override { return "memnet"; }
    bool CanDial(const Multiaddr& a) const override {
      Multiaddr at;
      return st_->Route(a, &at) != nullptr;
    }
    bool CanListen(const Multiaddr& a) const override {
      return a.ToString().rfind("/ip4/10.", 0) == 0;
    }
    boost::asio::awaitable<std::unique_ptr<RawConn>> Dial(const Multiaddr& a) override {
      Multiaddr at;
      auto q = st_->Route(a, &at);
      if (!q) throw Error(Errc::kDialFailed, "memnet: nobody listens at " + a.ToString());
      auto sh = std::make_shared<PipeEnd::Shared>(boost::asio::make_strand(st_->ioc));
      {
        std::lock_guard lock(q->mu);
        if (q->closed) throw Error(Errc::kDialFailed, "memnet: listener closed");
        q->conns.push_back(std::make_unique<PipeEnd>(sh, 1, at, src_, false));
      }
      co_return std::make_unique<PipeEnd>(sh, 0, src_, a, false);
    }
    std::unique_ptr<Listener> Listen(const Multiaddr& a) override {
      auto q = std::make_shared<Queue>();
      std::lock_guard lock(st_->mu);
      st_->listeners[a] = q;
      return std::make_unique<MemListener>(q, a);
    }

   private:
    std::shared_ptr<State> st_;
    Multiaddr src_;
  };

  std::shared_ptr<State> st_;
};

// A peer that has already said everything: reads serve `input` and then the end of the
// stream; writes are kept in `output`.
struct ScriptedConn {
  std::string input;
  size_t off = 0;
  std::string output;
  boost::asio::awaitable<size_t> ReadSome(std::span<char> buf) {
    size_t n = std::min(buf.size(), input.size() - off);
    std::memcpy(buf.data(), input.data() + off, n);
    off += n;
    co_return n;
  }
  boost::asio::awaitable<void> Write(std::string_view data) {
    output.append(data);
    co_return;
  }
};

}  // namespace libp2p::testing
