#include "lib/libp2p/core/stream.h"

#include "lib/libp2p/core/async.h"
#include "lib/multiformats/varint.h"

namespace libp2p {

using detail::awaitable;

awaitable<void> Stream::ReadFull(std::span<char> buf) { co_await detail::ReadExact(*this, buf); }

awaitable<std::string> Stream::ReadAll(size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (true) {
    size_t n = co_await ReadSome(std::span<char>(buf, sizeof buf));
    if (n == 0) co_return out;
    if (out.size() + n > limit)
      throw Error(Errc::kLimit, "message longer than " + std::to_string(limit) + " bytes");
    out.append(buf, n);
  }
}

awaitable<std::optional<std::string>> ReadDelimited(Stream& s, size_t max) {
  auto len = co_await detail::ReadUvarint(s);
  if (!len) co_return std::nullopt;
  if (*len > max)
    throw Error(Errc::kLimit,
                "message of " + std::to_string(*len) + " bytes exceeds " + std::to_string(max));
  std::string msg(*len, '\0');
  co_await detail::ReadExact(s, std::span<char>(msg.data(), msg.size()));
  co_return msg;
}

awaitable<void> WriteDelimited(Stream& s, std::string_view msg) {
  std::string out = mf::Uvarint(msg.size());
  out.append(msg);
  co_await s.Write(out);
}

}  // namespace libp2p
