// UPnP IGD through miniupnpc.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/nat/natmap.h"

namespace libp2p::nat {
namespace {

std::string Why(int r) {
  const char* s = strupnperror(r);
  return s ? s : "error " + std::to_string(r);
}

class UPnPGateway : public Gateway {
 public:
  UPnPGateway(UPNPUrls urls, IGDdatas data, std::string lan, std::string description)
      : urls_(urls), data_(data), lan_(std::move(lan)), desc_(std::move(description)) {}
  ~UPnPGateway() override { FreeUPNPUrls(&urls_); }
  std::string Name() const override { return "upnp"; }
  std::string ExternalIP() override {
    char ip[40] = {0};
    int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip);
    if (r != UPNPCOMMAND_SUCCESS || ip[0] == 0) throw Error("upnp external address: " + Why(r));
    return ip;
  }
  uint16_t Map(Proto p, uint16_t internal, uint16_t external, std::chrono::seconds lease) override {
    std::string in = std::to_string(internal), ext = std::to_string(external),
                secs = std::to_string(lease.count());
    int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                                lan_.c_str(), desc_.c_str(), Upper(p), nullptr, secs.c_str());
    if (r != UPNPCOMMAND_SUCCESS) throw Error("upnp add mapping: " + Why(r));
    return external;
  }
  void Unmap(Proto p, uint16_t, uint16_t external) override {
    std::string ext = std::to_string(external);
    int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), Upper(p),
                                   nullptr);
    if (r != UPNPCOMMAND_SUCCESS) throw Error("upnp delete mapping: " + Why(r));
  }

 private:
  static const char* Upper(Proto p) { return p == Proto::kTCP ? "TCP" : "UDP"; }
  UPNPUrls urls_;
  IGDdatas data_;
  std::string lan_, desc_;
};

}  // namespace

std::unique_ptr<Gateway> DiscoverUPnP(std::chrono::milliseconds timeout,
                                      const std::string& description) {
  int err = 0;
  UPNPDev* devs = upnpDiscover(static_cast<int>(timeout.count()), nullptr, nullptr,
                               UPNP_LOCAL_PORT_ANY, 0, 2, &err);
  if (!devs) throw Error("upnp: no device answered");
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {0};
  int r = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
  freeUPNPDevlist(devs);
  // 1 is a connected internet gateway; the others are devices we cannot map through.
  if (r != 1) {
    if (r != 0) FreeUPNPUrls(&urls);
    throw Error("upnp: no connected internet gateway");
  }
  return std::make_unique<UPnPGateway>(urls, data, lan, description);
}

}  // namespace libp2p::nat
