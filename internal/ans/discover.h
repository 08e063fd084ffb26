// Package ans, discovery: finding agents that fit a name, skills or a text across the name
// store and the agent-card cache, merging what each source found per agent and ranking it with
// the composite score; this node's own card for the well-known addresses; and the DNS-SD lookup
// of agents announced in a DNS domain ("_velk._tcp.<domain>").
//
// The functions here are pure apart from the clock and, for DNS-SD, the system resolver; they
// are safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/ans/ans.h"
#include "internal/ans/card.h"

namespace velk::ans {

// The text query that matches every record and card (the directory page lists them all).
inline constexpr std::string_view kDiscoverAll = "*";

// What ranking needs of the credit store: a peer's global reputation and liveness, none when
// the peer is unknown. Until a credit store provides one, every peer is unknown.
struct PeerStanding {
  double ReputationGlobal = 0;
  double Liveness = 0;
};
class ReputationSource {
 public:
  virtual ~ReputationSource() = default;
  virtual std::optional<PeerStanding> Standing(const std::string& did) const = 0;
};

// 0.3 × the share of requested skills carried + 0.25 × the text match + 0.2 × the owner's
// reputation term + 0.15 × its liveness term + 0.05; rep may be null (every owner unknown).
double CompositeScore(const std::string& name, const std::string& description,
                      const std::vector<std::string>& skills, const std::string& owner,
                      const std::vector<std::string>& tags, const std::string& text,
                      const ReputationSource* rep);

struct DiscoverRequest {
  std::string Name;
  std::vector<std::string> Skills;
  std::string Text;
  double MinRep = 0;
  std::vector<std::string> Stacks{"mesh"};
  std::string Namespace;
  int Limit = 10;
};
// From the query parameters (each its first value; absent or empty keeps the default).
DiscoverRequest ParseDiscoverRequest(
    const std::function<std::optional<std::string>(std::string_view)>& query);
json ToJSON(const DiscoverRequest& r);
// Whether one item of the stacks, trimmed, is "mesh".
bool WantsMesh(const DiscoverRequest& r);

struct DiscoverResult {
  std::string Name, PeerID, OwnerID, Description;
  std::vector<std::string> Skills;
  std::string Version;
  double Score = 0;
  std::string Source;
  std::string Freshness;  // RFC 3339; orders equal scores
};
json ToJSON(const DiscoverResult& r);
// One result of a name record with its source.
DiscoverResult ResultOfRecord(const NameRecord& r, std::string source);

// The cached cards that meet every given criterion (name, skills, text); at least one must be
// given. peer_of converts a card's DID to its peer ID text, empty when it cannot.
std::vector<DiscoverResult> DiscoverByCards(
    const std::vector<AgentCard>& cards, const DiscoverRequest& req,
    const std::function<std::string(const std::string&)>& peer_of,
    std::chrono::system_clock::time_point now);
// Merged per agent (peer ID, else name) in collection order, scored, filtered by min_rep and
// sorted by score then freshness, both descending. Not cut to the limit.
std::vector<DiscoverResult> MergeDiscoverResults(std::vector<DiscoverResult> results,
                                                 const DiscoverRequest& req,
                                                 const ReputationSource* rep);

// This node's card as served at "/.well-known/agent-card.json": built afresh, neither cached
// nor published. records are the name store's live records.
struct LocalCardInputs {
  std::string DID, PeerID;  // PeerID empty without a peer-to-peer node
  int APIPort = 3998;
  std::vector<NameRecord> Records;
  std::chrono::system_clock::time_point Now;
};
json BuildLocalAgentCard(const LocalCardInputs& in);

// DNS-SD: TXT strings "key=value" into a map (the "=" after the first character; a later key
// wins; other strings ignored).
std::map<std::string, std::string> ParseDNSTXT(const std::vector<std::string>& txt);
struct DNSSDResult {
  std::string Domain, Host;
  uint16_t Port = 0;
  std::string PeerID, DID, Agent, Skills, Card;
};
json ToJSON(const DNSSDResult& r);
// A nameserver to ask instead of the system's (tests run one on loopback).
struct DNSServer {
  std::string IPv4;
  uint16_t Port = 53;
};
// SRV then TXT records of service; throws velk::Error "SRV lookup: <cause>" when the SRV lookup
// fails. A failed TXT lookup leaves the TXT values empty.
std::vector<DNSSDResult> DNSSDLookup(const std::string& service,
                                     const std::optional<DNSServer>& server = std::nullopt);

}  // namespace velk::ans
