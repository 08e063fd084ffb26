#include "lib/libp2p/core/loops.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace libp2p {

namespace asio = boost::asio;

// An io_context whose handlers can be dropped before it is destroyed: what they hold may belong
// to another io_context, which must still be there when they go.
struct EventLoops::Loop : asio::io_context {
  Loop() : asio::io_context(1), work(get_executor()) {}
  using asio::execution_context::shutdown;
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

LoopSeat::LoopSeat(LoopSeat&& o) noexcept : loops_(o.loops_), index_(o.index_) {
  o.loops_ = nullptr;
}

LoopSeat& LoopSeat::operator=(LoopSeat&& o) noexcept {
  if (this != &o) {
    LoopSeat gone(std::move(*this));
    loops_ = o.loops_;
    index_ = o.index_;
    o.loops_ = nullptr;
  }
  return *this;
}

LoopSeat::~LoopSeat() {
  if (loops_) loops_->seated_[index_]--;
}

asio::io_context* LoopSeat::Context() const {
  return loops_ ? loops_->loops_[index_].get() : nullptr;
}

EventLoops::EventLoops(int loops) {
  size_t n = static_cast<size_t>(std::max(loops, 1));
  seated_ = std::make_unique<std::atomic<size_t>[]>(n);
  for (size_t i = 0; i < n; i++) loops_.push_back(std::make_unique<Loop>());
  for (auto& l : loops_) {
    threads_.emplace_back([io = l.get()] {
      // A handler that throws must not end the loop of every other connection on it.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception&) {
        }
      }
    });
  }
}

EventLoops::~EventLoops() { Shutdown(); }

LoopSeat EventLoops::Take() {
  // Two connections seated at the same moment may pick the same loop; the next ones even it out.
  size_t best = 0;
  for (size_t i = 1; i < loops_.size(); i++)
    if (seated_[i] < seated_[best]) best = i;
  seated_[best]++;
  return LoopSeat(this, best);
}

void EventLoops::Shutdown() {
  if (shut_) return;
  shut_ = true;
  for (auto& l : loops_) {
    l->work.reset();
    l->stop();
  }
  // Called from a handler on one of the loops (a stop that a stream asked for), that loop's
  // thread ends by itself once the handler returns, and its handlers go with the io_context.
  bool on_loop = false;
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      on_loop = true;
      t.detach();
    } else {
      t.join();
    }
  }
  if (on_loop) return;
  for (auto& l : loops_) l->shutdown();
}

}  // namespace libp2p
