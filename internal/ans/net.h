// Package ans, names on the network beyond gossip: the DHT record of a name under "/velk-ans/"
// (validated by signature and name, several values decided by sequence number), and the name
// RPC streams "/velk/ans-rpc/1.0.0" (one name) and "/velk/ans-rpc-bulk/1.0.0" (records by
// tags) on both sides. Every record that arrives this way is validated before it is returned.
//
// Thread-safety: the functions borrow the node and the store; both are safe for concurrent use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "internal/ans/store.h"

namespace boost::asio {
class io_context;
}
namespace velk::p2p {
class Node;
}
namespace libp2p::kad {
class Validator;
}
namespace velk::orp {
class StreamHandler;
}

namespace velk::ans {

inline constexpr std::string_view kRPCProtocol = "/velk/ans-rpc/1.0.0";
inline constexpr std::string_view kBulkProtocol = "/velk/ans-rpc-bulk/1.0.0";
inline constexpr size_t kMaxRequestFrame = 65536;
inline constexpr size_t kMaxBulkReply = 1048576;

// "alice.bot" of "agent://Alice.Bot".
std::string ansDHTKeyName(std::string_view name);
// The DHT validator of the "velk-ans" namespace: the value must be a record whose name maps to
// the key and whose signature verifies; of several, the highest seq (then signature) wins.
std::shared_ptr<libp2p::kad::Validator> NewDHTValidator(KeyLookup keys);
// The signed, already expired successor of r (seq + 1) that an unregistration stores in the DHT.
NameRecord Tombstone(const NameRecord& r, std::string_view private_key);
// Bulk limit clamp: outside 1..50 becomes 50.
int clampBulkLimit(int limit);

// What the network side needs of the feature: the store, the key lookup, and persisting a
// record the store accepted.
struct NetDeps {
  Store* Names = nullptr;
  KeyLookup Keys;
  std::function<void(const NameRecord&)> Persist;
};

boost::asio::awaitable<void> ansDHTPut(std::shared_ptr<p2p::Node> node, NameRecord r);
// Keeps r in this node's own DHT records at once, then puts it to the network on io. A lookup
// here right after an unregistration must meet the tombstone, not the older copies peers hold.
// Failures are printed.
void ansDHTPublish(boost::asio::io_context& io, std::shared_ptr<p2p::Node> node, NameRecord r);
// The record under name's key, validated; put into the store (and persisted when accepted).
// When the DHT holds the owner's unregistration (a signed, expired record), none is returned and
// *tombstone, when given, is set to it.
boost::asio::awaitable<std::optional<NameRecord>> ansDHTGet(
    std::shared_ptr<p2p::Node> node, NetDeps deps, std::string name,
    std::optional<NameRecord>* tombstone = nullptr);
// The first valid record a connected peer holds; a record older than the owner's unregistration
// (*tombstone, or one a peer answers, which then is set in *tombstone) is not taken, so a peer
// that has not yet heard of it cannot bring the name back.
boost::asio::awaitable<std::optional<NameRecord>> ansL4PeerQuery(
    std::shared_ptr<p2p::Node> node, NetDeps deps, std::string name,
    std::optional<NameRecord>* tombstone = nullptr);
// Publishes on a joined topic of the node; throws the node's error.
void publishOn(p2p::Node& node, std::string_view topic, std::string data);
// Runs task on io, detached; the task must catch its own errors.
void spawnDetached(boost::asio::io_context& io, boost::asio::awaitable<void> task);

// Carries one agent datagram of protocol proto to dest (an "agent://<peer ID>" URI) over the
// ORP stream to that peer, dialling when needed, within 10 s. done runs once on io: with empty
// text when the frame was written, else with the reason.
void aipSendRemote(boost::asio::io_context& io, std::shared_ptr<orp::StreamHandler> orp,
                   std::string dest, uint8_t proto, std::string payload,
                   std::function<void(std::string)> done);

// Installs both stream handlers; prints their lines.
void startANSRPC(p2p::Node& node, Store& store);

// The answers of the servers for one request body; nullopt means "close without a reply".
std::optional<std::string> serveRPC(const Store& store, std::string_view body);
std::optional<std::string> serveBulk(const Store& store, std::string_view body);

}  // namespace velk::ans
