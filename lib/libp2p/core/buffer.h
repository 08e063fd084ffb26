// A growable byte buffer for the data path: growing it leaves the new bytes uninitialised,
// since they are overwritten at once (received data, ciphertext). std::string would zero them
// first, which is a memset of every byte moved. Internal to the stack; not thread-safe.
#pragma once
#include <algorithm>
#include <cstring>
#include <memory>

namespace libp2p::detail {

class ByteBuffer {
 public:
  char* data() { return p_.get(); }
  const char* data() const { return p_.get(); }
  size_t size() const { return n_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return n_ == 0; }
  void clear() { n_ = 0; }
  // Bytes past the old size are left as they are; the first size() bytes are kept.
  void resize(size_t n) {
    if (n > cap_) Grow(n);
    n_ = n;
  }
  // Drops the first k bytes (k <= size()).
  void erase_front(size_t k) {
    if (k == 0) return;
    std::memmove(p_.get(), p_.get() + k, n_ - k);
    n_ -= k;
  }

 private:
  void Grow(size_t n) {
    size_t c = std::max(n, cap_ * 2);
    auto q = std::make_unique_for_overwrite<char[]>(c);
    if (n_ > 0) std::memcpy(q.get(), p_.get(), n_);
    p_ = std::move(q);
    cap_ = c;
  }

  std::unique_ptr<char[]> p_;
  size_t n_ = 0, cap_ = 0;
};

}  // namespace libp2p::detail
