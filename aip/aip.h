// Package aip: agent datagrams. A datagram carries a payload from one agent URI
// ("agent://<base58 peer ID>") to another, tagged with the protocol number of the module that
// consumes it. This package holds the datagram codec, the name table that maps agent URIs to peer
// IDs and marks this node's own URIs, and the module that builds outgoing datagrams and dispatches
// received ones to the handler of their protocol or, for datagrams meant for somebody else that
// ask to be relayed, to the relay handler. Nothing here touches the network.
//
// Thread-safety: NameTable and Module are safe for concurrent use. Handlers are called without
// any lock held, so a handler may send datagrams or register handlers itself.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velk::aip {

inline constexpr std::string_view kURIPrefix = "agent://";
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMaxURILen = 255;
inline constexpr size_t kMaxPayload = 65535;
inline constexpr uint8_t kMaxTTL = 15;
inline constexpr uint8_t kDefaultTTL = 15;

inline const Sentinel ErrURITooLong{"aip: URI exceeds 255 octets"};
inline const Sentinel ErrPayloadTooLarge{"aip: payload exceeds maximum size"};
inline const Sentinel ErrTooShort{"aip: datagram too short for header"};
inline const Sentinel ErrVersion{"aip: unsupported protocol version"};
inline const Sentinel ErrTruncated{"aip: datagram truncated"};
inline const Sentinel ErrNoLocalURI{"aip: no local URI registered"};
inline const Sentinel ErrNoHandler{"aip: no handler for protocol"};
inline const Sentinel ErrNoRelayHandler{"aip: relay handler not registered"};
inline const Sentinel ErrNotLocal{"aip: destination not local"};

enum class MsgType : uint8_t { kData = 0, kError = 1, kPing = 2, kPong = 3 };
// "DATA", "ERROR", "PING", "PONG"; other values "UNKNOWN(n)".
std::string String(MsgType t);

// Protocol numbers are open-ended on the wire; the named ones are those this system consumes.
enum class Protocol : uint8_t { kNone = 0, kAITP = 1, kANS = 2, kADP = 3, kEXPT = 255 };
// "NONE", "AITP", "ANS", "ADP", "EXPT"; other values "PROTO(n)".
std::string String(Protocol p);

// Flag bits of a datagram; only the low 4 bits travel.
using Flag = uint8_t;
inline constexpr Flag kFlagRelay = 0x1;  // RLY: a node that is not the destination may forward it
inline bool Has(Flag set, Flag f) { return (set & f) != 0; }

struct Message {
  uint8_t Version = kVersion;
  MsgType Type = MsgType::kData;
  aip::Protocol Protocol = aip::Protocol::kNone;
  uint8_t TTL = kDefaultTTL;  // 0..15 on the wire; larger values are sent as 15
  Flag Flags = 0;
  uint32_t MsgID = 0;
  std::string Source;
  std::string Dest;
  std::string Payload;

  // Not on the wire: set by the receiving side when the datagram arrived from a peer other than
  // its source (through a relay), so its source URI is a claim nobody has proven.
  bool Relayed = false;
};

// Encodes a datagram. Throws ErrURITooLong / ErrPayloadTooLarge. A TTL above 15 is sent as 15
// rather than losing its high bits, so a large hop budget never wraps to a small or dead one.
std::string Marshal(const Message& m);
// Decodes one datagram; bytes beyond its announced length are ignored. Throws ErrTooShort,
// ErrVersion, ErrTruncated.
Message Unmarshal(std::string_view data);

// "agent://" + the base58 text of the peer ID.
std::string URIForPeer(std::string_view base58_peer_id);
// The peer ID text of an agent URI, or nullopt when the text is not an agent URI.
std::optional<std::string> PeerOfURI(std::string_view uri);

struct NameEntry {
  std::string URI;
  std::string PeerID;
  bool Local = false;
};

class NameTable {
 public:
  // Stores an entry, replacing any entry of that URI.
  void Register(const std::string& uri, const std::string& peer_id, bool local);
  std::optional<std::string> Resolve(const std::string& uri) const;
  bool Unregister(const std::string& uri);  // true when an entry was removed
  bool IsLocal(const std::string& uri) const;
  // Entries whose URI contains query, ignoring ASCII case; every entry for an empty query.
  std::vector<NameEntry> Discover(std::string_view query) const;
  size_t Len() const;
  std::vector<NameEntry> All() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, NameEntry> entries_;
};

// Handlers report failure by throwing.
using Handler = std::function<void(const Message&)>;
using RelayHandler = std::function<void(const Message&)>;

class Module {
 public:
  explicit Module(std::string local_uri);

  NameTable& GetNameTable() { return names_; }
  const std::string& LocalPeerID() const { return local_peer_id_; }
  // The first local entry of the name table, or empty text.
  std::string LocalURI() const;

  void RegisterHandler(Protocol p, Handler h);
  void SetRelayHandler(RelayHandler h);

  // Decodes and dispatches one received datagram; rethrows the handler's error or throws a
  // decoding or dispatch error (ErrNoHandler, ErrNoRelayHandler, ErrNotLocal).
  void HandleDatagram(std::string_view data);
  // Dispatches a datagram already decoded (and checked) by the transport.
  void Dispatch(const Message& m);

  // Builds an encoded DATA datagram from the local URI, TTL 15, the next message ID.
  // Throws ErrNoLocalURI or a Marshal error.
  std::string Send(const std::string& dest, Protocol p, std::string_view payload, Flag flags = 0);

 private:
  std::string local_peer_id_;
  NameTable names_;
  mutable std::shared_mutex mu_;
  std::map<Protocol, Handler> handlers_;
  RelayHandler relay_;
  std::atomic<uint32_t> next_msg_id_{0};
};

}  // namespace velk::aip
