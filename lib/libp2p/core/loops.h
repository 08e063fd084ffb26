// Event loops for connections: a fixed set of io_contexts, each run by one thread of its own.
// A connection seated on one of them stays on that thread for its whole life. On a pool of
// threads sharing one io_context, whichever thread waited in epoll runs a connection's next
// handler, so one connection's serial work moved between cores, and its buffers with it.
//
// Lifetime: the loops must outlive every socket made on them. Their owner stops the io_context
// the hosts run on, then calls Shutdown (which drops what the loops still hold while the hosts'
// io_context is alive), and destroys the loops only after that io_context.
//
// Thread-safety: Take and LoopSeat's destructor may run on any thread; Shutdown on one.
#pragma once
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace libp2p {

class EventLoops;

// A connection's place on one loop, held for as long as the connection lives. Empty when
// default-constructed (the connection then runs wherever its owner put it).
class LoopSeat {
 public:
  LoopSeat() = default;
  LoopSeat(LoopSeat&& o) noexcept;
  LoopSeat& operator=(LoopSeat&& o) noexcept;
  ~LoopSeat();
  boost::asio::io_context* Context() const;  // null when empty

 private:
  friend class EventLoops;
  LoopSeat(EventLoops* loops, size_t index) : loops_(loops), index_(index) {}
  EventLoops* loops_ = nullptr;
  size_t index_ = 0;
};

class EventLoops {
 public:
  explicit EventLoops(int loops);  // at least one
  ~EventLoops();                   // Shutdown, then frees the io_contexts
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // A seat on the loop with the fewest connections seated now. Counting what is seated, not
  // taking turns, keeps the spread even however dials, accepts and closes interleave.
  LoopSeat Take();
  size_t Size() const { return loops_.size(); }
  size_t Seated(size_t index) const { return seated_[index]; }
  // Stops the loops, joins their threads and destroys the handlers they still hold. The
  // io_contexts stay, so that sockets made on them can still be closed. Idempotent. On a loop's
  // own thread it only stops them: the handlers then go with the io_contexts.
  void Shutdown();

  struct Loop;

 private:
  friend class LoopSeat;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::unique_ptr<std::atomic<size_t>[]> seated_;
  std::vector<std::thread> threads_;
  bool shut_ = false;
};

}  // namespace libp2p
