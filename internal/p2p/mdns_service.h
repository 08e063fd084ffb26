// Package p2p, LAN discovery service: a multicast DNS querier and responder of our own on UDP
// 5353. It asks for the service's peers at a fixed interval, answers other nodes' questions with
// this node's addresses, and reports every peer it hears about.
//
// The service runs its socket on a thread of its own; OnPeer is called on that thread. Start and
// Close may be called from any thread; Close is idempotent and waits for the thread.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/p2p/mdns.h"

namespace velk::p2p::mdns {

struct ServiceOptions {
  std::string Service = kServiceName;
  std::string Instance;  // this node's instance label; random when empty
  mf::PeerId Self;
  std::function<std::vector<mf::Multiaddr>()> Addrs;  // what to announce
  std::function<void(const FoundPeer&)> OnPeer;       // never called for Self
  uint16_t Port = kPort;
  std::string Group = kGroupV4;
  std::string Interface;  // IPv4 address of the interface to use; any when empty
  std::chrono::milliseconds QueryInterval = std::chrono::seconds(10);
};

class Service {
 public:
  explicit Service(ServiceOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens the socket and starts the thread. Throws velk::Error when the socket cannot be set up.
  void Start();
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The node's LAN discovery start: with enabled false prints "[mdns] LAN discovery disabled by
// config" and returns null; a service that cannot start prints "[mdns] start failed: %v" and
// returns null; otherwise prints "[mdns] LAN discovery started" and returns the running service.
std::unique_ptr<Service> StartLANDiscovery(bool enabled, ServiceOptions opts);

}  // namespace velk::p2p::mdns
