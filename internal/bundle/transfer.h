// Bundle transfer between nodes over the stream protocol "/velk/bundle/1.0.0": a node offers
// (pushes) a bundle to a peer or requests (pulls) the bundle of a task. Messages are framed JSON
// (a 4-byte big-endian length, at most 4 MiB, then the JSON text); the bundle bytes follow the
// frames unframed, in pieces of 64 KiB.
//
// The receiver trusts nothing the peer says about itself: an offer is taken only from the
// stream's remote peer when that peer is the publisher or the claimant of the task as this
// node's TaskBook holds them, only within 100 MiB, and only when the bytes hash to the announced
// hash and begin with the bundle magic; nothing is stored before all of that passed.
//
// TaskBook is the seam to the task records: the default keeps bundles in files, keyed by valid
// task ids, and takes the parties recorded with the bundle upload. A Transfer is safe for
// concurrent use by many streams; it keeps no state between them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/bundle/manifest.h"

namespace libp2p {
class Stream;
}

namespace velk::bundle {

inline constexpr std::string_view kProtocolID = "/velk/bundle/1.0.0";
inline constexpr int64_t kMaxBundleSize = 104857600;  // 100 MiB
inline constexpr size_t kMaxFrame = 4194304;          // 4 MiB

// The transfer description of a bundle.
struct BundleManifest {
  std::string TaskID, Name, Hash;  // Hash: SHA-256 of the bytes, 64 lower-case hex digits
  int64_t Size = 0;
  std::map<std::string, std::string> Metadata;
};
std::string EncodeBundleManifest(const BundleManifest& m);  // compact JSON

struct TaskParties {
  std::string Publisher, Claimant;  // DIDs; empty when unknown
};
struct StoredBundle {
  std::string Data, Hash;
};

// The task records as far as bundles need them. Implementations lock themselves.
class TaskBook {
 public:
  virtual ~TaskBook() = default;
  // The parties of a task, nullopt when this node knows no such task.
  virtual std::optional<TaskParties> Parties(const std::string& task_id) = 0;
  // Stores (replaces) the task's bundle; parties fill those the book does not know yet.
  virtual void SetTaskBundle(const std::string& task_id, const std::string& data,
                             const std::string& hash, const TaskParties& parties) = 0;
  virtual std::optional<StoredBundle> GetTaskBundle(const std::string& task_id) = 0;
};

// The default book: dir/<task id>.pit and dir/<task id>.json (hash and parties), written
// through a temporary file and a rename. Every valid task id names a task; its parties are
// those recorded with its bundle (none before the first). Ids that are not valid task ids are
// refused (velk::Error), so no id reaches a file name unchecked.
std::shared_ptr<TaskBook> NewFileTaskBook(std::string dir);

// The libp2p peer id text of a did:key DID; nullopt when it names no Ed25519 key.
std::optional<std::string> PeerOfDID(std::string_view did);

// Pulls a task's bundle from a peer (its id text) in the background and stores it; what the
// bundle feature offers others (Services::Find<BundlePuller>()), for a task that arrives
// submitted without its bundle.
struct BundlePuller {
  std::function<void(std::string peer, std::string task_id)> Pull;
  // The same within limit (the peer's addresses looked up in the DHT first when none are
  // known), calling done with whether the bundle was stored; done runs on the node's pool.
  std::function<void(std::string peer, std::string task_id, std::chrono::seconds limit,
                     std::function<void(bool)> done)>
      PullWithin;
};

class Transfer {
 public:
  // evidence records each stored bundle (task, hash, size); log prints one line.
  Transfer(std::shared_ptr<TaskBook> book,
           std::function<void(const std::string&, const std::string&, int64_t)> evidence,
           std::function<void(const std::string&)> log);

  // Serves one stream a peer opened: a request or an offer. Never throws.
  boost::asio::awaitable<void> HandleStream(std::shared_ptr<libp2p::Stream> s);
  // Opener side of an offer on an open stream. Throws velk::Error ("bundle rejected: ...").
  boost::asio::awaitable<void> Offer(libp2p::Stream& s, std::string own_peer, std::string data,
                                     BundleManifest m);
  // Opener side of a pull; stores the bundle under task_id. Throws velk::Error.
  boost::asio::awaitable<void> Request(libp2p::Stream& s, std::string own_peer,
                                       std::string task_id);

 private:
  boost::asio::awaitable<void> serveRequest(libp2p::Stream& s, const BundleManifest& asked);
  boost::asio::awaitable<void> receiveOffer(libp2p::Stream& s, const BundleManifest& m);

  std::shared_ptr<TaskBook> book_;
  std::function<void(const std::string&, const std::string&, int64_t)> evidence_;
  std::function<void(const std::string&)> log_;
};

// Framed JSON on a stream (exposed for the tests).
boost::asio::awaitable<void> WriteFrame(libp2p::Stream& s, std::string_view json_text);
boost::asio::awaitable<std::string> ReadFrame(libp2p::Stream& s);

}  // namespace velk::bundle
