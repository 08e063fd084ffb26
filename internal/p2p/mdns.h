// Package p2p, LAN discovery messages: the multicast DNS query and answer (RFC 6762/6763) of the
// libp2p mDNS form: a PTR question for "_<service>._udp.local", answered with a PTR to a
// peer-named instance and TXT strings "dnsaddr=<multiaddr>/p2p/<peer id>".
//
// Pure functions without state; the parser takes bytes from the network and refuses anything
// malformed (bad lengths, pointer loops, oversized names) with velk::Error.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/peerid.h"

namespace velk::p2p::mdns {

inline constexpr const char* kServiceName = "velk-local";
inline constexpr uint16_t kPort = 5353;
inline constexpr const char* kGroupV4 = "224.0.0.251";
inline constexpr uint16_t kTypeA = 1, kTypePTR = 12, kTypeTXT = 16, kTypeAAAA = 28, kTypeSRV = 33;

struct Question {
  std::string Name;  // dotted, without the final dot
  uint16_t Type = 0;
  uint16_t Class = 0;
};

struct Record {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
  uint32_t TTL = 0;
  std::string Data;              // raw RDATA
  std::string Target;            // PTR: the name pointed to
  std::vector<std::string> Txt;  // TXT: the strings
};

struct Message {
  uint16_t ID = 0;
  uint16_t Flags = 0;
  std::vector<Question> Questions;
  std::vector<Record> Answers;
  std::vector<Record> Additional;  // authority records are read into here too
  bool IsResponse() const { return (Flags & 0x8000) != 0; }
};

// "_<service>._udp.local".
std::string ServiceDomain(std::string_view service = kServiceName);

std::string EncodeQuery(std::string_view service = kServiceName);
// The answer of a peer: a PTR to "<instance>.<domain>" and its TXT strings, one per address.
std::string EncodeResponse(std::string_view service, std::string_view instance,
                           const mf::PeerId& self, const std::vector<mf::Multiaddr>& addrs);

Message Parse(std::string_view packet);  // throws velk::Error

struct FoundPeer {
  mf::PeerId ID;
  std::vector<mf::Multiaddr> Addrs;  // without the "/p2p/" part
};
// The peers a response announces for the service; strings that are not valid "dnsaddr=" values
// are passed over.
std::vector<FoundPeer> PeersFromResponse(const Message& m, std::string_view service = kServiceName);
// True when the message asks for the service's PTR records.
bool AsksForService(const Message& m, std::string_view service = kServiceName);

// "<peer.ID 12*abcdef>" as LAN lines name peers.
std::string ShortPeerForm(const mf::PeerId& p);

}  // namespace velk::p2p::mdns
