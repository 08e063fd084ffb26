// The seam between the daemon and its features. The daemon builds what every feature borrows
// (the store, the node, the content store, the wire protocols) into one Services value during
// Start; a feature is a module in its own folder that tells a Registrar, once, which routes,
// gossip handlers, background loops and stop steps it has and at which phase of the start
// order they begin. Feature code sees only this header, http.h and the services it borrows,
// never the HTTP library or the daemon object.
//
//   class CreditsFeature : public daemon::Feature {
//     std::string_view Name() const override { return "credits"; }
//     void Register(daemon::Registrar& r) override {
//       r.Route("GET /api/credits/balance", [this](const Services& s, const Request& q,
//                                                  Response& a) { ... });
//       r.Gossip(Phase::kFeatures, "/velk/credits", [this](const Services& s,
//                                                          const GossipMessage& m) { ... });
//     }
//   };
//
// Features meet one another in two ways only, both through Services, never through another
// feature's folder. A service one feature offers and a later one asks for synchronously (an
// answer the asking code needs) is provided and found by type (Provide/Find). A change one
// feature committed and others may want to act on is an event (events.h): the publisher says
// what happened, and every observer of that event type hears of it later on the event pool, in
// order, each on its own queue, so no observer can hold up the publisher or another observer.
// Event types are plain structs in an events.h of their publisher's package, and an observer
// includes only that header:
//
//   r.OnStart(Phase::kBrain, [this](Services& s) {
//     s.Observe<tasks::TaskMoved>("brain", [this](const tasks::TaskMoved& e) {
//       if (e.Action == "accepted") learnFrom(e.Task);
//     });
//   });
//   ...
//   s.Publish(tasks::TaskMoved{.Action = "accepted", .Task = t});  // after the commit
//
// Thread-safety: Register runs once, on the main path, before Start. Route and gossip handlers
// and loops run on the daemon's pools, many at a time; a feature guards its own state.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "internal/daemon/events.h"
#include "internal/daemon/http.h"

namespace boost::asio {
class io_context;
}
namespace libp2p::kad {
class Validator;
}
namespace velk::config {
struct Config;
}
namespace velk::identity {
struct Identity;
}
namespace velk::store {
class Store;
}
namespace velk::observability {
class Registry;
class Counter;
class Gauge;
class Histogram;
}  // namespace velk::observability
namespace velk::p2p {
class Node;
}
namespace velk::aip {
class Module;
}
namespace velk::aitp {
class Module;
}
namespace velk::orp {
class StreamHandler;
}
namespace velk::cas {
class Store;
class VerifiedBlockstore;
class Index;
class CASWriter;
}  // namespace velk::cas

namespace velk::daemon {

class Context;
// A feature's background task, a coroutine (Registrar::Loop); defined in context.h, which a
// feature with loops includes, so that feature code without loops never parses Asio.
class LoopBody;

struct GossipMessage {
  std::string Topic;
  std::string Data;
  std::string ReceivedFrom;  // the delivering peer's ID text
  std::string From{};        // the author's peer ID text (its signature was checked)
};
using GossipHandler = std::function<void(const GossipMessage&)>;

// The phases of the start order at which features begin, in the order they run. Within a
// phase, features start in the order they were registered with the daemon.
enum class Phase {
  kNameStore,         // right after the wire protocols: the name store and card cache
  kRelay,             // relay forwarding and the organisation filter
  kFeatures,          // gossip subscriptions, stream handlers and loops of the features
  kUserTopics,        // user topic rooms and name auctions
  kBundles,           // bundle transfer and execution
  kServiceGateway,    // services for credits
  kOverlay,           // the mesh overlay
  kOrgExchange,       // organisation certificate exchange
  kBootstrapData,     // bootstrap data
  kIdentityDocument,  // the sealed identity document
  kBrain,             // the collective brain
  kTrigger,           // wake-up triggers
  kKanban,            // the kanban runtime, last before the banner
};

// The daemon's own instruments, registered in this order when the daemon is built.
struct daemonMetrics {
  observability::Counter* apiRequests = nullptr;
  observability::Histogram* apiLatency = nullptr;
  observability::Counter* gossipIn = nullptr;
  observability::Counter* gossipOut = nullptr;
  observability::Gauge* ansRecords = nullptr;
  observability::Gauge* peersTotal = nullptr;
  observability::Counter* tasksTotal = nullptr;
  observability::Counter* dmMessages = nullptr;
  observability::Counter* relayForwards = nullptr;
};

// What the overlay transport tells the status reply; the overlay feature provides it once its
// transport runs (Services::Provide), and the reply has overlay members only then. Each
// function is safe to call from any thread.
struct OverlayStatus {
  std::function<std::string()> Address;  // the transport's overlay address
  std::function<int()> Peers;            // overlay links that are up
  std::function<bool()> TunUp;           // the transport has a TUN device
  std::function<bool()> Listen;          // the node listens on the overlay address
};

// What the daemon started, owned by the daemon and borrowed by every handler and loop. The
// members are set during Start, in the start order, and stay until Stop; a member a failed or
// skipped step did not build stays null. After Start returned nothing here is reassigned, so
// reading a member needs no lock.
struct Services {
  Services(const config::Config& cfg, const identity::Identity& id, store::Store* st,
           std::string data_dir);
  ~Services();

  const config::Config& Config;
  const identity::Identity& Identity;
  store::Store* Store = nullptr;  // null when the daemon runs without a database
  const std::string DataDir;
  observability::Registry* Metrics = nullptr;  // the node's own metrics (GET /api/metrics)
  const daemonMetrics* Instruments = nullptr;

  // The peer-to-peer node and the pool it runs on.
  std::shared_ptr<p2p::Node> Node;
  boost::asio::io_context* NetIO = nullptr;
  std::string PeerID;    // base58 peer ID text
  std::string LocalURI;  // "agent://" + peer ID
  // The agent wire protocols on the node.
  std::unique_ptr<aip::Module> AIP;
  std::shared_ptr<orp::StreamHandler> ORP;
  std::unique_ptr<aitp::Module> AITP;
  // The content store, its verified view, its index on the database and its typed writer.
  std::unique_ptr<cas::Store> CAS;
  std::unique_ptr<cas::VerifiedBlockstore> VerifiedBlocks;
  std::unique_ptr<cas::Index> CASIndex;
  std::unique_ptr<cas::CASWriter> CASWriter;

  // Runs fn on the daemon's pool for long work (disk scans, collections), so that no HTTP
  // thread waits on it. fn must not throw.
  std::function<void(std::function<void()> fn)> RunBlocking;
  // Ends when the daemon stops; long work polls it.
  std::function<bool()> Stopping;
  // Starts the daemon's gossip read loop on a topic after start (rooms joined on request); a
  // no-op without a node.
  std::function<void(const std::string& topic, GossipHandler handler)> RunGossipLoop;
  // Serves the API on one more address ("[ip]:port") behind gate, which runs before the front
  // door and answers a request itself (a refusal) or lets it pass, possibly changed; what passes
  // the gate authorised, so the front door asks it no token. The server takes requests for that
  // host name and ends with the local API server. Throws when the address cannot be listened on.
  std::function<void(const std::string& addr,
                     std::function<std::optional<Response>(Request&)> gate)>
      ListenGated;

  // Services that features offer one another (a feature's manager, read by a later one).
  template <class T>
  void Provide(std::shared_ptr<T> service) {
    provided_[std::type_index(typeid(T))] = std::move(service);
  }
  // The service a feature provided, null when none did.
  template <class T>
  T* Find() const {
    auto it = provided_.find(std::type_index(typeid(T)));
    return it == provided_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Events between features (events.h). Observe from a start step: an observer sees what is
  // published from then on, so one of a late phase misses what earlier phases published while
  // the node started. Publish only after the change committed; it never blocks, and nothing
  // an observer does reaches the publisher.
  template <class E>
  void Observe(std::string name, std::function<void(const E&)> fn) const {
    events_->Observe<E>(std::move(name), std::move(fn));
  }
  template <class E>
  void Publish(E event) const {
    events_->Publish(std::move(event));
  }
  template <class E>
  bool Observed() const {
    return events_->Observed<E>();
  }
  // The bus itself: the daemon sets its executor and stops it, a publisher that reads its
  // events from a log adds a flush for the stop (BeforeStop), tests read its counts.
  EventBus& Events() const { return *events_; }

 private:
  std::map<std::type_index, std::shared_ptr<void>> provided_;
  std::unique_ptr<EventBus> events_;
};

using RouteHandler = std::function<void(const Services&, const Request&, Response&)>;
// An answer given later, from any thread, exactly once: for handlers that wait on the network
// or on long work without holding an HTTP thread.
using AsyncRouteHandler = std::function<void(const Services&, const Request&, Reply)>;
using FeatureGossipHandler = std::function<void(const Services&, const GossipMessage&)>;

// What a feature tells the daemon it has. Every call is made from Feature::Register.
class Registrar {
 public:
  virtual ~Registrar() = default;
  // A route of the local API ("GET /api/credits/balance"); a malformed or conflicting pattern
  // throws, which ends the process (a programming error).
  virtual void Route(std::string_view pattern, RouteHandler handler) = 0;
  virtual void AsyncRoute(std::string_view pattern, AsyncRouteHandler handler) = 0;
  // The documentation row of GET /api/ for a route.
  virtual void Index(IndexRow row) = 0;
  // The HTTP status of answers that fail with this sentinel.
  virtual void ErrorStatus(const Sentinel& s, int status) = 0;
  // A start step at its phase. A step that throws is logged as a warning and start goes on.
  virtual void OnStart(Phase phase, std::function<void(Services&)> step) = 0;
  // A subscription through the daemon's gossip read loop, joined at its phase.
  virtual void Gossip(Phase phase, std::string topic, FeatureGossipHandler handler) = 0;
  // A background task begun at its phase; it must end when ctx is done.
  virtual void Loop(Phase phase, std::string name, LoopBody body) = 0;
  // A periodic task: tick runs after every interval (first after one interval) until stop.
  virtual void Every(Phase phase, std::string name,
                     std::function<std::chrono::nanoseconds()> interval,
                     std::function<void(Services&)> tick) = 0;
  // A stop step: stop steps run in reverse registration order after the loops ended and before
  // the content store, the node and the database close. A throw is logged.
  virtual void OnStop(std::function<void(Services&)> step) = 0;
  // The gossip peer score of a DID; unset, every peer scores 0.
  virtual void PeerScoreOfDID(std::function<double(const std::string& did)> score) = 0;
  // The validator of one namespace of the node's DHT records ("velk-ans"), in place of the
  // node's own; installed before the DHT runs.
  virtual void DHTValidator(std::string ns, std::shared_ptr<libp2p::kad::Validator> v) {
    (void)ns;
    (void)v;
  }
};

class Feature {
 public:
  virtual ~Feature() = default;
  virtual std::string_view Name() const = 0;
  virtual void Register(Registrar& r) = 0;
};

}  // namespace velk::daemon
