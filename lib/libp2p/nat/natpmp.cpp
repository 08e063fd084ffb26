// NAT-PMP through libnatpmp, at the default gateway.
#include <arpa/inet.h>
#include <natpmp.h>
#include <sys/select.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/nat/natmap.h"

namespace libp2p::nat {
namespace {

class NATPMPGateway : public Gateway {
 public:
  NATPMPGateway(natpmp_t n, std::chrono::milliseconds timeout) : n_(n), timeout_(timeout) {}
  ~NATPMPGateway() override { closenatpmp(&n_); }
  std::string Name() const override { return "nat-pmp"; }
  std::string ExternalIP() override {
    Check(sendpublicaddressrequest(&n_), "public address request");
    auto resp = Answer("public address");
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &resp.pnu.publicaddress.addr, buf, sizeof buf);
    return buf;
  }
  uint16_t Map(Proto p, uint16_t internal, uint16_t external, std::chrono::seconds lease) override {
    Check(sendnewportmappingrequest(&n_, Code(p), internal, external,
                                    static_cast<uint32_t>(lease.count())),
          "mapping request");
    auto resp = Answer("mapping");
    if (resp.pnu.newportmapping.lifetime == 0 || resp.pnu.newportmapping.mappedpublicport == 0)
      throw Error("nat-pmp mapping: not granted");
    return resp.pnu.newportmapping.mappedpublicport;
  }
  void Unmap(Proto p, uint16_t internal, uint16_t) override {
    // Lifetime zero with public port zero deletes our mapping of the internal port.
    Check(sendnewportmappingrequest(&n_, Code(p), internal, 0, 0), "delete request");
    Answer("delete");
  }

  // Waits for the answer to the pending request, resending as the library schedules, but no
  // longer than our own timeout (the library's schedule runs to a minute).
  natpmpresp_t Answer(const char* what) {
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    natpmpresp_t resp{};
    while (true) {
      int r = readnatpmpresponseorretry(&n_, &resp);
      if (r >= 0) return resp;
      if (r != NATPMP_TRYAGAIN)
        throw Error(std::string("nat-pmp ") + what + ": error " + std::to_string(r));
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero())
        throw Error(std::string("nat-pmp ") + what + ": no answer");
      timeval tv{};
      getnatpmprequesttimeout(&n_, &tv);
      auto cap = std::chrono::duration_cast<std::chrono::microseconds>(left);
      if (std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec) > cap) {
        tv.tv_sec = static_cast<time_t>(cap.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(cap.count() % 1000000);
      }
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n_.s, &fds);
      select(n_.s + 1, &fds, nullptr, nullptr, &tv);
    }
  }

 private:
  static int Code(Proto p) { return p == Proto::kTCP ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP; }
  static void Check(int r, const char* what) {
    if (r < 0) throw Error(std::string("nat-pmp ") + what + ": error " + std::to_string(r));
  }
  natpmp_t n_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

// The library reads /proc/net/route, which is the main thread's view; a thread may live in
// another namespace.
std::optional<uint32_t> DefaultGateway() {
  std::ifstream f("/proc/thread-self/net/route");
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string iface, dest, gw;
    unsigned flags = 0;
    if (!(in >> iface >> dest >> gw >> std::hex >> flags)) continue;
    if (dest != "00000000" || (flags & 0x2) == 0) continue;     // default route via a gateway
    return static_cast<uint32_t>(std::stoul(gw, nullptr, 16));  // already in network order
  }
  return std::nullopt;
}

std::unique_ptr<Gateway> DiscoverNATPMP(std::chrono::milliseconds timeout) {
  auto gateway = DefaultGateway();
  if (!gateway) throw Error("nat-pmp: no default gateway");
  natpmp_t n{};
  int r = initnatpmp(&n, 1, *gateway);
  if (r < 0) throw Error("nat-pmp: cannot reach the gateway (error " + std::to_string(r) + ")");
  auto gw = std::make_unique<NATPMPGateway>(n, timeout);
  gw->ExternalIP();  // a gateway that does not answer is none
  return gw;
}

}  // namespace libp2p::nat
