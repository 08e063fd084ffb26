#include "lib/libp2p/protocol/perf/perf.h"

#include "lib/libp2p/core/async.h"

namespace libp2p::perf {
namespace {
using detail::awaitable;
constexpr size_t kChunk = 64 * 1024;
}  // namespace

void Install(ProtocolHost& host) {
  host.SetStreamHandler(std::string(kID), [](StreamPtr s) -> awaitable<void> {
    char hdr[8];
    co_await s->ReadFull(std::span<char>(hdr, 8));
    uint64_t want = 0;
    for (char c : hdr) want = (want << 8) | static_cast<uint8_t>(c);
    std::string buf(kChunk, '\0');
    while (co_await s->ReadSome(std::span<char>(buf.data(), buf.size())) > 0) {
    }
    while (want > 0) {
      size_t n = std::min<uint64_t>(want, kChunk);
      co_await s->Write(std::string_view(buf.data(), n));
      want -= n;
    }
    co_await s->CloseWrite();
  });
}

}  // namespace libp2p::perf
