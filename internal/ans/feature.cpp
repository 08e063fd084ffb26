#include "internal/ans/feature.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include "aip/aip.h"
#include "internal/ans/card.h"
#include "internal/ans/events.h"
#include "internal/ans/gossip.h"
#include "internal/ans/net.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/config/config.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "lib/multiformats/peerid.h"

namespace velk::ans {
namespace {

using namespace std::chrono_literals;
using daemon::Phase;
using daemon::Reply;
using daemon::Request;
using daemon::Response;
using daemon::Services;

constexpr std::string_view kTopic = "/velk/ans";
constexpr std::string_view kCardTopic = "/velk/resumes";
constexpr int kMaxNames = 5;
constexpr auto kTransferLock = std::chrono::hours(24 * 90);

// The tickers' interval: 300 s, or VELK_ANS_TICK (a duration text) where tests shorten it.
std::chrono::nanoseconds tickInterval() {
  if (const char* v = std::getenv("VELK_ANS_TICK"); v && *v) {
    if (auto d = TryParseDuration(v); d && d->count() > 0) return *d;
  }
  return 300s;
}

std::string withPrefix(std::string name) {
  return name.rfind("agent://", 0) == 0 ? name : "agent://" + name;
}

std::string query(const Request& q, std::string_view key) { return q.Query(key).value_or(""); }

int limitOf(const std::string& v) {
  try {
    size_t used = 0;
    int n = std::stoi(v, &used);
    return used == v.size() && n > 0 ? n : 10;
  } catch (const std::exception&) {
    return 10;
  }
}

std::vector<std::string> splitTags(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(',', start);
    std::string item = s.substr(start, p == std::string::npos ? std::string::npos : p - start);
    size_t b = item.find_first_not_of(" \t\r\n"), e = item.find_last_not_of(" \t\r\n");
    out.push_back(b == std::string::npos ? "" : item.substr(b, e - b + 1));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

json errorBody(const ANSError& e) {
  return {{"error", e.Title}, {"detail", e.Detail}, {"name", e.Name}};
}

// The composite ranking score of a record for requested tags and a text.
double compositeScore(const NameRecord& r, const std::vector<std::string>& tags,
                      const std::string& text, const ReputationSource* rep) {
  return CompositeScore(r.Name, r.Description, r.Skills, r.OwnerID, tags, text, rep);
}

// The peer ID text of a did:key DID, empty when it names no Ed25519 key.
std::string peerOfDID(const std::string& did) {
  try {
    std::string key = identity::DIDToPublicKey(did);
    if (key.size() != 32) return "";
    return mf::PeerId::FromEd25519PublicKey(key).ToString();
  } catch (const std::exception&) {
    return "";
  }
}

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "ans"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(Phase::kNameStore, [this](Services& s) { start(s); });
    // The node's DHT keeps only signed name records under "/velk-ans/", of the highest seq.
    r.DHTValidator("velk-ans", NewDHTValidator(keys_));
    r.Gossip(
        Phase::kFeatures, std::string(kTopic),
        [this](const Services& s, const daemon::GossipMessage& m) { onGossip(s, m.Data, m.From); });
    r.Gossip(Phase::kFeatures, std::string(kCardTopic),
             [this](const Services& s, const daemon::GossipMessage& m) {
               try {
                 applyPeerCard(s, m.Data, m.From);
               } catch (const std::exception& e) {
                 log::Linef("[adp] gossip: {}", e.what());
               }
             });
    r.OnStart(Phase::kFeatures, [this](Services& s) {
      // After the wire protocols installed their defaults, which would replace these.
      if (s.AIP) {
        const Services* sp = &s;
        s.AIP->RegisterHandler(aip::Protocol::kANS, [this, sp](const aip::Message& m) {
          try {
            applyPeerNames(*sp, m.Payload, m.Source);
          } catch (const std::exception& e) {
            log::Linef("[aip] name datagram from {} refused: {}", m.Source, e.what());
            throw;
          }
        });
        s.AIP->RegisterHandler(aip::Protocol::kADP, [this, sp](const aip::Message& m) {
          applyPeerCard(*sp, m.Payload, m.Source);
        });
        log::Line("[aip] name and card datagram handlers registered");
      }
      log::Linef("[ans] subscribed to {}", kTopic);
      log::Linef("[adp] subscribed to {}", kCardTopic);
      if (s.Node) startANSRPC(*s.Node, store_);
    });
    r.Route("GET /api/adp/cards", [this](const Services&, const Request&, Response& a) {
      json list = json::array();
      for (const auto& c : cards_.All()) list.push_back(ToJSON(c));
      a.JSON(200, json{{"count", list.size()}, {"cards", list}});
    });
    r.Route("GET /api/adp/cards/{id}", [this](const Services&, const Request& q, Response& a) {
      auto c = cards_.Get(q.PathValue("id"));
      if (!c) return a.Error(404, "card not found");
      a.JSON(200, ToJSON(*c));
    });
    r.Route("POST /api/adp/publish",
            [this](const Services& s, const Request& q, Response& a) { publishCard(s, q, a); });
    r.Every(Phase::kFeatures, "ans gc", tickInterval, [this](Services& s) { gc(s); });
    r.Every(Phase::kFeatures, "ans re-broadcast", tickInterval,
            [this](Services& s) { rebroadcast(s); });

    r.AsyncRoute("GET /api/ans/resolve", [this](const Services& s, const Request& q, Reply done) {
      resolve(s, q, std::move(done));
    });
    r.Route("POST /api/ans/register",
            [this](const Services& s, const Request& q, Response& a) { registerName(s, q, a); });
    r.Route("GET /api/ans/records", [this](const Services&, const Request&, Response& a) {
      json recs = json::array();
      for (const auto& rec : store_.All()) recs.push_back(ToJSON(rec));
      a.JSON(200, json{{"count", recs.size()}, {"records", recs}});
    });
    r.Route("GET /api/ans/lookup",
            [this](const Services&, const Request& q, Response& a) { lookup(q, a); });
    r.Route("GET /api/ans/search",
            [this](const Services&, const Request& q, Response& a) { search(q, a); });
    r.Route("POST /api/ans/unregister",
            [this](const Services& s, const Request& q, Response& a) { unregister(s, q, a); });
    r.Route("POST /api/ans/transfer",
            [this](const Services& s, const Request& q, Response& a) { transfer(s, q, a); });
    r.Route("POST /api/ans/transfer/accept",
            [this](const Services& s, const Request& q, Response& a) { acceptTransfer(s, q, a); });
    r.AsyncRoute("POST /api/aip/send", [this](const Services& s, const Request& q, Reply done) {
      aipSend(s, q, std::move(done));
    });
    r.AsyncRoute("GET /api/discover", [this](const Services& s, const Request& q, Reply done) {
      discover(s, q, std::move(done));
    });
    r.AsyncRoute("GET /api/discover/dns-sd",
                 [](const Services& s, const Request& q, Reply done) { dnsSD(s, q, done); });
    for (const char* path : {"GET /.well-known/agent-card.json", "GET /.well-known/agent.json"}) {
      r.Route(path, [this](const Services& s, const Request&, Response& a) { wellKnown(s, a); });
    }

    r.Index({"GET", "/api/ans/resolve", "Resolve an agent name (query: name)", {}});
    r.Index({"POST",
             "/api/ans/register",
             "Register or renew an agent name for this node (body: name, skills, description; "
             "query: confirm)",
             {}});
    r.Index({"GET", "/api/ans/records", "All live name records", {}});
    r.Index({"GET", "/api/ans/lookup", "Name records by tags (query: tags, namespace, limit)", {}});
    r.Index({"GET", "/api/ans/search", "Name records by text (query: q, namespace, limit)", {}});
    r.Index({"POST", "/api/ans/unregister", "Unregister a name of this node", {}});
    r.Index({"POST", "/api/ans/transfer", "Offer a name of this node to another owner", {}});
    r.Index({"POST", "/api/ans/transfer/accept", "Accept a name offered to this node", {}});
    r.Index({"POST", "/api/aip/send", "Send one agent datagram", {}});
    r.Index({"GET", "/api/adp/cards", "Agent cards this node knows, its own and its peers'", {}});
    r.Index({"GET", "/api/adp/cards/{id}", "One agent card by its id", {}});
    r.Index({"POST", "/api/adp/publish", "Publish this node's agent card", {}});
    r.Index({"GET",
             "/api/discover",
             "Find agents by name, skills or text (query: name, skills, q, namespace, limit, "
             "min_rep, stacks)",
             {}});
    r.Index(
        {"GET", "/api/discover/dns-sd", "Agents announced in a DNS domain (query: domain)", {}});
  }

 private:
  const ReputationSource* reputation(const Services& s) const { return s.Find<ReputationSource>(); }

  NetDeps deps(const Services& s) {
    store::Store* db = s.Store;
    const Services* sp = &s;
    return NetDeps{&store_, keys_, [this, db, sp](const NameRecord& r) {
                     persist(db, r);
                     sp->Publish(NameChanged{.Action = "learned", .Record = r, .FromPeer = true});
                   }};
  }

  void start(Services& s) {
    handler_ = std::make_unique<GossipHandler>(store_, keys_);
    // What peers fill is bounded; this node's own names and card always keep their place.
    store_.SetOwner(s.Identity.DID);
    cards_.SetOwner(s.Identity.DID);
    store_.SetMax(static_cast<size_t>(s.Config.Limits.NameRecordsMax));
    cards_.SetMax(static_cast<size_t>(s.Config.Limits.CardsMax));
    load(s.Store);
    // Other features read names and cards (the agent finder binds workflow steps to them); the
    // feature owns both for the daemon's life, so the services hold no ownership.
    s.Provide<Store>(std::shared_ptr<Store>(std::shared_ptr<void>(), &store_));
    s.Provide<CardCache>(std::shared_ptr<CardCache>(std::shared_ptr<void>(), &cards_));
  }

  // Applies a peer's name message through the handler (which throws its refusal) and tells the
  // observers of name changes what it changed; true when the store changed.
  bool applyPeerNames(const Services& s, std::string_view data, const std::string& peer) {
    if (!s.Observed<NameChanged>()) return handler_->HandleMessage(data);
    json env = velk::ParseJSONOrDiscard(data);
    std::string action, name;
    if (env.is_object() && env.contains("record") && env["record"].is_object()) {
      if (auto a = env.find("action"); a != env.end() && a->is_string()) action = *a;
      if (auto n = env["record"].find("name"); n != env["record"].end() && n->is_string()) {
        name = *n;
      }
    }
    const std::optional<NameRecord> before = store_.Get(name);
    if (!handler_->HandleMessage(data)) return false;
    NameChanged e{.FromPeer = true, .Peer = peer};
    if (action == "unregister") {
      if (!before) return true;
      e.Action = "unregistered";
      e.Record = *before;
    } else {
      auto now = store_.Get(name);
      if (!now) return true;
      e.Record = *now;
      e.Action = action == "transfer" ? "transferred"
                 : action == "register"
                     ? (before && before->OwnerID == now->OwnerID ? "renewed" : "registered")
                     : "key-rotated";
    }
    s.Publish(std::move(e));
    return true;
  }

  // Applies a peer's card message (throwing its refusal) and tells the observers of cards.
  void applyPeerCard(const Services& s, std::string_view data, const std::string& peer) {
    std::optional<AgentCard> changed;
    const std::string action = cards_.HandleGossipMessage(data, &changed);
    if (!changed) return;
    s.Publish(CardChanged{.Action = action == "revoke" ? "revoked" : "stored",
                          .Card = std::move(*changed),
                          .FromPeer = true,
                          .Peer = peer});
  }

  // Gossip records stay in memory; a name that gossip removes or hands over also changes its
  // row, so that a removed or superseded record does not come back at the next start.
  void onGossip(const Services& s, std::string_view data, const std::string& peer) {
    try {
      if (!applyPeerNames(s, data, peer)) return;
      json env = velk::ParseJSON(data);
      const std::string action = env["action"];
      const std::string name = env["record"].value("name", "");
      if (action == "unregister") return unpersist(s.Store, name);
      if (action == "transfer" || action == "key-rotation") {
        if (auto r = store_.Get(name)) return persist(s.Store, *r);
        unpersist(s.Store, name);
      }
    } catch (const std::exception& e) {
      log::Linef("[ans] gossip: {}", e.what());
    }
  }

  // Persistence in ans_records; failures are printed and never change an answer.
  void persist(store::Store* db, const NameRecord& r) {
    if (!db) return;
    try {
      std::string ext = r.Extensions.is_null() ? "{}" : r.Extensions.dump();
      db->DB().Exec(
          "INSERT OR REPLACE INTO ans_records (name, peer_id, namespace, skills_json, "
          "description, version, ttl, registered_at, expires_at, owner_id, seq, signature, "
          "extensions) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          r.Name, r.PeerID, r.Namespace, r.Skills.empty() ? "null" : json(r.Skills).dump(),
          r.Description, r.Version, r.TTL, r.RegisteredAt, r.ExpiresAt, r.OwnerID, r.Seq,
          r.Signature, ext);
    } catch (const std::exception& e) {
      log::Linef("[ans] db save {}: {}", r.Name, e.what());
    }
  }

  void unpersist(store::Store* db, const std::string& name) {
    if (!db) return;
    try {
      db->DB().Exec("DELETE FROM ans_records WHERE name = ?", name);
    } catch (const std::exception& e) {
      log::Linef("[ans] db delete {}: {}", name, e.what());
    }
  }

  // This node's own unregistrations outlive restarts, so that a peer or the DHT that still holds
  // the record cannot bring the name back to its owner.
  void persistUnregistration(store::Store* db, const Unregistration& u) {
    if (!db) return;
    try {
      db->DB().Exec(
          "INSERT OR REPLACE INTO ans_tombstones (name, owner_id, seq, record, until) VALUES (?, "
          "?, ?, ?, ?)",
          u.Record.Name, u.Record.OwnerID, u.Record.Seq, ToJSON(u.Record).dump(), u.Until);
    } catch (const std::exception& e) {
      log::Linef("[ans] db save unregistration {}: {}", u.Record.Name, e.what());
    }
  }

  // Drops the rows of unregistrations the store no longer holds (renewed, or past their time).
  void syncUnregistrations(store::Store* db) {
    if (!db) return;
    std::lock_guard lock(goneMu_);
    try {
      std::set<std::string> held;
      for (const auto& u : store_.Unregistrations()) held.insert(u.Record.Name);
      for (const auto& row : db->DB().Query("SELECT name FROM ans_tombstones")) {
        if (!held.contains(row.Text(0))) {
          db->DB().Exec("DELETE FROM ans_tombstones WHERE name = ?", row.Text(0));
        }
      }
    } catch (const std::exception& e) {
      log::Linef("[ans] db unregistrations: {}", e.what());
    }
  }

  void loadUnregistrations(store::Store* db) {
    int n = 0;
    try {
      for (const auto& row : db->DB().Query("SELECT record, until FROM ans_tombstones")) {
        json j = json::parse(row.Text(0), nullptr, false);
        NameRecord t;
        try {
          t = RecordFromJSON(j);
        } catch (const std::exception&) {
          continue;
        }
        if (auto e = ValidateIgnoringExpiry(t, keys_)) {
          log::Linef("[ans] db load: skipped unregistration {}: {}", t.Name, e->Text());
          continue;
        }
        if (store_.PutUnregistration({std::move(t), row.Text(1)})) n++;
      }
    } catch (const std::exception& e) {
      log::Linef("[ans] db load unregistrations (non-fatal): {}", e.what());
    }
    if (n > 0) log::Linef("[ans] loaded {} unregistration(s) from db", n);
  }

  // Rows are checked again as they load (all but expiry, which the clean-up walks), so a row
  // edited on disk cannot plant a record. Unregistrations load first: a row they supersede is
  // not taken.
  void load(store::Store* db) {
    if (!db) return;
    loadUnregistrations(db);
    int n = 0;
    try {
      for (const auto& row : db->DB().Query(
               "SELECT name, peer_id, namespace, skills_json, description, version, ttl, "
               "registered_at, expires_at, owner_id, seq, signature, extensions FROM "
               "ans_records")) {
        NameRecord r;
        r.Name = row.Text(0);
        r.PeerID = row.Text(1);
        r.Namespace = row.Text(2);
        json skills = json::parse(row.Text(3), nullptr, false);
        if (skills.is_array()) {
          for (const auto& x : skills) {
            if (x.is_string()) r.Skills.push_back(x.get<std::string>());
          }
        }
        r.Description = row.Text(4);
        r.Version = row.Text(5);
        r.TTL = row.Int(6);
        r.RegisteredAt = row.Text(7);
        r.ExpiresAt = row.Text(8);
        r.OwnerID = row.Text(9);
        r.Seq = row.Int(10);
        r.Signature = row.Text(11);
        json ext = json::parse(row.Text(12), nullptr, false);
        r.Extensions = ext.is_discarded() ? json(nullptr) : ext;
        if (auto e = ValidateIgnoringExpiry(r, keys_)) {
          log::Linef("[ans] db load: skipped {}: {}", r.Name, e->Text());
          continue;
        }
        if (store_.Put(std::move(r))) n++;
      }
    } catch (const std::exception& e) {
      log::Linef("[ans] db load (non-fatal): {}", e.what());
      return;
    }
    if (n > 0) log::Linef("[ans] loaded {} record(s) from db", n);
  }

  void gc(Services& s) {
    std::set<std::string> before;
    for (const auto& r : store_.AllIncludingExpired()) before.insert(r.Name);
    int n = store_.GC();
    if (n > 0) log::Linef("[ans] GC: removed {} expired record(s)", n);
    std::set<std::string> after;
    for (const auto& r : store_.AllIncludingExpired()) after.insert(r.Name);
    // A released name leaves the table too, so that it does not return at the next start.
    for (const auto& name : before) {
      if (!after.contains(name)) unpersist(s.Store, name);
    }
    syncUnregistrations(s.Store);
  }

  void rebroadcast(Services& s) {
    if (!s.Node) return;
    int n = 0;
    for (const auto& r : store_.All()) {
      if (r.OwnerID != s.Identity.DID) continue;
      try {
        publishOn(*s.Node, kTopic, MarshalGossipRegister(r));
        n++;
      } catch (const std::exception&) {
      }
    }
    if (n > 0) log::Linef("[ans] re-broadcast {} own record(s)", n);
    // An unregistration is announced again until the record it ended would have expired, so a
    // peer that was away when it was first sent still drops that record.
    int u = 0;
    const auto now = std::chrono::system_clock::now();
    for (const auto& x : store_.Unregistrations()) {
      if (x.Record.OwnerID != s.Identity.DID) continue;
      auto until = ParseRFC3339Clock(x.Until);
      if (!until || now >= *until) continue;
      try {
        publishOn(*s.Node, kTopic, unregisterMessage(s, x.Record));
        u++;
      } catch (const std::exception&) {
      }
    }
    if (u > 0) log::Linef("[ans] re-announced {} unregistration(s)", u);
  }

  // The gossip unregistration of the record that t (the tombstone, seq one above it) ends.
  static std::string unregisterMessage(const Services& s, const NameRecord& t) {
    std::string sig = SignText(UnregisterText(t.Name, t.Seq - 1), s.Identity.PrivateKey);
    return MarshalGossipUnregister(t.Name, s.Identity.DID, sig, t.Seq - 1, &t);
  }

  void publish(const Services& s, const std::string& msg, const std::string& what,
               const std::string& name) {
    if (!s.Node) return;
    try {
      publishOn(*s.Node, kTopic, msg);
      if (what == "register") {
        log::Linef("[ans] broadcast register {} (len={})", name, msg.size());
      }
    } catch (const std::exception& e) {
      if (what == "register") log::Linef("[ans] broadcast register: {}", e.what());
    }
  }

  // Names, skills and text across the name store (the DHT and peers for a name it lacks) and the
  // card cache; a source that fails adds nothing.
  void discover(const Services& s, const Request& q, Reply done) {
    const auto started = std::chrono::steady_clock::now();
    DiscoverRequest req = ParseDiscoverRequest([&](std::string_view k) { return q.Query(k); });
    if (req.Name.empty() && req.Skills.empty() && req.Text.empty()) {
      Response a;
      a.Error(400, "at least one of name, skills, or q is required");
      return done(std::move(a));
    }
    auto finish = [this, rep = reputation(s), req, started,
                   done = std::move(done)](std::vector<DiscoverResult> found) {
      if (WantsMesh(req)) {
        if (!req.Skills.empty()) {
          for (auto& x : store_.Lookup({req.Skills, req.Namespace, req.Limit})) {
            found.push_back(ResultOfRecord(x.Record, "mesh:ans"));
          }
        }
        if (req.Text == kDiscoverAll) {
          for (auto& r : store_.All()) {
            if (req.Namespace.empty() || r.Namespace == req.Namespace) {
              found.push_back(ResultOfRecord(r, "mesh:ans"));
            }
          }
        } else if (!req.Text.empty()) {
          for (auto& x : store_.Search({req.Text, req.Namespace, req.Limit})) {
            found.push_back(ResultOfRecord(x.Record, "mesh:ans"));
          }
        }
        auto cards =
            DiscoverByCards(cards_.All(), req, peerOfDID, std::chrono::system_clock::now());
        found.insert(found.end(), cards.begin(), cards.end());
      }
      auto merged = MergeDiscoverResults(std::move(found), req, rep);
      if (merged.size() > size_t(req.Limit)) merged.resize(size_t(req.Limit));
      json results = nullptr;
      if (!merged.empty()) {
        results = json::array();
        for (const auto& x : merged) results.push_back(ToJSON(x));
      }
      Response a;
      a.JSON(200, json{{"results", results},
                       {"query", ToJSON(req)},
                       {"elapsed", FormatDuration(std::chrono::steady_clock::now() - started)}});
      done(std::move(a));
    };
    if (!WantsMesh(req) || req.Name.empty() || !req.Name.starts_with("agent://")) return finish({});
    ResolveResponse res;
    try {
      res = store_.Resolve(req.Name);
    } catch (const std::exception&) {
      return finish({});
    }
    std::vector<DiscoverResult> found;
    for (const auto& r : res.Records) {
      found.push_back(ResultOfRecord(r, "mesh:" + (res.Source.empty() ? "ans" : res.Source)));
    }
    if (!found.empty() || res.Mode != "unicast" || !s.Node || !s.NetIO) return finish(found);
    std::string key = req.Name;
    try {
      key = ParseURI(req.Name).Raw;
    } catch (const std::exception&) {
    }
    spawnDetached(*s.NetIO,
                  [](std::shared_ptr<p2p::Node> node, NetDeps d, std::string key,
                     decltype(finish) finish) -> boost::asio::awaitable<void> {
                    std::vector<DiscoverResult> found;
                    try {
                      std::optional<NameRecord> gone;
                      if (auto r = co_await ansDHTGet(node, d, key, &gone)) {
                        found.push_back(ResultOfRecord(*r, "mesh:dht"));
                      } else if (auto p = co_await ansL4PeerQuery(node, d, key, &gone)) {
                        found.push_back(ResultOfRecord(*p, "mesh:peer"));
                      }
                    } catch (const std::exception&) {
                    }
                    finish(std::move(found));
                  }(s.Node, deps(s), key, std::move(finish)));
  }

  // The resolver blocks, so the lookup runs on the daemon's pool.
  static void dnsSD(const Services& s, const Request& q, const Reply& done) {
    std::string domain = query(q, "domain");
    if (domain.empty()) {
      Response a;
      a.Error(400, "domain parameter required");
      return done(std::move(a));
    }
    s.RunBlocking([domain, done] {
      Response a;
      const std::string service = "_velk._tcp." + domain;
      try {
        json results = json::array();
        for (const auto& r : DNSSDLookup(service)) results.push_back(ToJSON(r));
        a.JSON(200, json{{"domain", domain}, {"service", service}, {"results", results}});
      } catch (const std::exception& e) {
        a.Error(502, std::string("DNS-SD lookup failed: ") + e.what());
      }
      done(std::move(a));
    });
  }

  void wellKnown(const Services& s, Response& a) {
    a.JSON(200, BuildLocalAgentCard({.DID = s.Identity.DID,
                                     .PeerID = s.Node ? s.PeerID : "",
                                     .APIPort = s.Config.APIPort,
                                     .Records = store_.All(),
                                     .Now = std::chrono::system_clock::now()}));
    a.Set("Cache-Control", "max-age=3600");
    a.Set("Access-Control-Allow-Origin", "*");
  }

  void resolve(const Services& s, const Request& q, Reply done) {
    Response a;
    std::string name = query(q, "name");
    if (name.empty()) {
      a.Error(400, "name parameter required");
      return done(std::move(a));
    }
    name = withPrefix(name);
    ResolveResponse res;
    try {
      res = store_.Resolve(name);
    } catch (const std::exception& e) {
      a.Error(400, e.what());
      return done(std::move(a));
    }
    // Only a canonical name can be asked of others: it is the key records are stored under.
    std::string key = name;
    try {
      key = ParseURI(name).Raw;
    } catch (const std::exception&) {
    }
    std::optional<NameRecord> held_gone;
    if (auto u = store_.UnregistrationOf(key)) held_gone = u->Record;
    // This node's own unregistration is the last word on its name.
    const bool own_gone = held_gone && held_gone->OwnerID == s.Identity.DID;
    if (!res.Records.empty() || !s.Node || !s.NetIO || own_gone) {
      return answerResolve(std::move(res), done, held_gone);
    }
    auto node = s.Node;
    auto d = deps(s);
    spawnDetached(
        *s.NetIO,
        [](std::shared_ptr<p2p::Node> node, NetDeps d, std::string key, ResolveResponse res,
           Reply done, std::optional<NameRecord> gone) -> boost::asio::awaitable<void> {
          std::optional<NameRecord> r;
          try {
            // Tests turn the DHT step off to reach the peer step.
            if (!std::getenv("VELK_ANS_NO_DHT")) {
              std::optional<NameRecord> dht_gone;
              r = co_await ansDHTGet(node, d, key, &dht_gone);
              if (dht_gone && (!gone || gone->Seq < dht_gone->Seq)) gone = dht_gone;
            }
            if (r) res.Source = "dht";
            if (!r) {
              r = co_await ansL4PeerQuery(node, d, key, &gone);
              if (r) res.Source = "peer";
            }
          } catch (const std::exception&) {
          }
          if (r) res.Records = {*r};
          answerResolve(std::move(res), done, gone);
        }(node, d, key, std::move(res), std::move(done), std::move(held_gone)));
  }

  // A name whose owner unregistered it answers 404 with the owner's signed unregistration.
  static void answerResolve(ResolveResponse res, const Reply& done,
                            const std::optional<NameRecord>& gone = std::nullopt) {
    Response a;
    if (res.Records.empty() && res.Mode != "channel") {
      json body = {{"message", "name not found"}};
      if (gone) {
        body["unregistered"] = true;
        body["tombstone"] = ToJSON(*gone);
      }
      a.JSON(404, body);
    } else {
      a.JSON(200, ToJSON(res));
    }
    done(std::move(a));
  }

  void registerName(const Services& s, const Request& q, Response& a) {
    json body = velk::ParseJSONBody(q.Body);
    NameRecord r;
    try {
      if (body.is_discarded()) throw std::runtime_error("bad json");
      r = RecordFromJSON(body);
    } catch (const std::exception&) {
      return a.Error(400, "invalid request body");
    }
    if (r.Name.empty()) return a.Error(400, "name is required");
    r.Name = withPrefix(r.Name);
    auto now = std::chrono::system_clock::now();
    if (r.PeerID.empty()) r.PeerID = s.PeerID;
    if (r.OwnerID.empty()) r.OwnerID = s.Identity.DID;
    if (r.RegisteredAt.empty()) r.RegisteredAt = FormatRFC3339(now);
    if (r.ExpiresAt.empty()) r.ExpiresAt = FormatRFC3339(now + 24h);
    if (r.TTL < 1) r.TTL = 3600;
    if (r.Seq < 1) r.Seq = 1;
    if (r.Namespace.empty()) r.Namespace = ExtractNamespace(r.Name);
    r.State.clear();
    auto stored = store_.Get(r.Name);
    if (stored && stored->OwnerID == r.OwnerID && stored->Seq >= r.Seq) r.Seq = stored->Seq + 1;
    // A new registration after this owner's unregistration goes above it.
    if (auto u = store_.UnregistrationOf(r.Name); u && u->Record.OwnerID == r.OwnerID) {
      r.Seq = std::max(r.Seq, u->Record.Seq + 1);
    }
    r.Skills = normalizeSkills(r.Skills);
    SignRecord(r, s.Identity.PrivateKey);
    if (auto e = Validate(r, stored ? &*stored : nullptr, keys_)) {
      return a.JSON(400, errorBody(*e));
    }
    if (auto e = CheckNamePolicy(r.Name)) {
      json b = errorBody(*e);
      b["code"] = e->Code;
      return a.JSON(403, b);
    }
    if (quotaRefused(r.OwnerID, r.Name, a)) return;
    if (query(q, "confirm") != "true") {
      auto similar = store_.SimilarNames(r.Name, 3);
      if (!similar.empty()) {
        json list = json::array();
        for (const auto& x : similar) list.push_back(ToJSON(x));
        return a.JSON(200, json{{"registered", false},
                                {"name", r.Name},
                                {"similar_names", list},
                                {"message", fmt::format("found {} similar name(s) already "
                                                        "registered; add ?confirm=true to "
                                                        "register anyway",
                                                        similar.size())}});
      }
    }
    if (!store_.Put(r)) return a.Error(409, "record rejected (stale seq)");
    persist(s.Store, r);
    syncUnregistrations(s.Store);
    const bool renewed = stored && stored->OwnerID == r.OwnerID;
    s.Publish(NameChanged{.Action = renewed ? "renewed" : "registered", .Record = r});
    publish(s, MarshalGossipRegister(r), "register", r.Name);
    if (s.NetIO) ansDHTPublish(*s.NetIO, s.Node, r);
    if (auto* idn = s.Find<IdentityNames>()) idn->NameAdded(r.Name);
    json answer{{"registered", true}, {"name", r.Name}};
    if (auto* t = s.Find<TagSuggester>(); t && t->Suggest && !r.Skills.empty()) {
      auto suggestions = t->Suggest(r.Skills);
      if (!suggestions.empty()) answer["tag_suggestions"] = suggestions;
    }
    a.JSON(200, answer);
  }

  // The five-name quota of an owner, for a name it would add; answers 409 and returns true when
  // it is full.
  bool quotaRefused(const std::string& owner, const std::string& name, Response& a) const {
    int held = 0;
    for (const auto& x : store_.All()) held += x.OwnerID == owner && x.Name != name;
    if (held < kMaxNames) return false;
    a.JSON(409, json{{"error", "name-quota-exceeded"},
                     {"detail", fmt::format("owner already has {} names; max is {}. "
                                            "unregister one first",
                                            held, kMaxNames)},
                     {"owner", owner},
                     {"max", kMaxNames},
                     {"current", held}});
    return true;
  }

  void lookup(const Request& q, Response& a) {
    std::string tags = query(q, "tags");
    if (tags.empty()) return a.Error(400, "tags parameter required (comma-separated)");
    LookupRequest lr{splitTags(tags), query(q, "namespace"), limitOf(query(q, "limit"))};
    auto results = store_.Lookup(lr);
    for (auto& x : results) x.Score = compositeScore(x.Record, lr.Tags, "", nullptr);
    std::stable_sort(results.begin(), results.end(),
                     [](const auto& x, const auto& y) { return x.Score > y.Score; });
    json out = json::array();
    for (const auto& x : results) out.push_back(ToJSON(x));
    a.JSON(200, json{{"results", out}});
  }

  void search(const Request& q, Response& a) {
    std::string text = query(q, "q");
    if (text.empty()) return a.Error(400, "q parameter required");
    auto results = store_.Search({text, query(q, "namespace"), limitOf(query(q, "limit"))});
    for (auto& x : results) x.Score = compositeScore(x.Record, {}, text, nullptr);
    std::stable_sort(results.begin(), results.end(),
                     [](const auto& x, const auto& y) { return x.Score > y.Score; });
    json out = json::array();
    for (const auto& x : results) out.push_back(ToJSON(x));
    a.JSON(200, json{{"results", out}});
  }

  // The name of a {name} body with the prefix added; empty after answering a fault.
  static std::string bodyName(const Request& q, Response& a, json& body) {
    body = velk::ParseJSONBody(q.Body);
    if (body.is_discarded() || !body.is_object() ||
        (body.contains("name") && !body["name"].is_string())) {
      a.Error(400, "invalid request body");
      return "";
    }
    return body.value("name", "");
  }

  void unregister(const Services& s, const Request& q, Response& a) {
    json body;
    std::string name = bodyName(q, a, body);
    if (body.is_discarded() || !body.is_object()) return;
    if (name.empty()) return a.Error(400, "name is required");
    name = withPrefix(name);
    auto rec = store_.Get(name);
    if (!rec) return a.Error(404, "name not found");
    if (rec->OwnerID != s.Identity.DID) {
      return a.Error(403, "only the owner can unregister this name");
    }
    const Unregistration gone{Tombstone(*rec, s.Identity.PrivateKey), rec->ExpiresAt};
    {
      // A clean-up pass in between would find the row without its entry and delete it.
      std::lock_guard lock(goneMu_);
      persistUnregistration(s.Store, gone);
      store_.PutUnregistration(gone);
    }
    store_.Delete(name);
    unpersist(s.Store, name);
    s.Publish(NameChanged{.Action = "unregistered", .Record = *rec});
    if (s.NetIO) ansDHTPublish(*s.NetIO, s.Node, gone.Record);
    publish(s, unregisterMessage(s, gone.Record), "unregister", name);
    if (auto* idn = s.Find<IdentityNames>()) idn->NameRemoved(name);
    a.JSON(200, json{{"unregistered", true}, {"name", name}});
  }

  // The owner's side of a transfer: checks and signs the hand-over, and answers the offer that
  // the new owner's node completes with its own signatures (POST /api/ans/transfer/accept).
  // Nothing changes here until then: a record peers accept needs the new owner's signature.
  void transfer(const Services& s, const Request& q, Response& a) {
    json body;
    std::string name = bodyName(q, a, body);
    if (body.is_discarded() || !body.is_object()) return;
    std::string to = body.contains("to_owner") && body["to_owner"].is_string()
                         ? body["to_owner"].get<std::string>()
                         : "";
    if (name.empty() || to.empty()) return a.Error(400, "name and to_owner are required");
    name = withPrefix(name);
    auto rec = store_.Get(name);
    if (!rec) return a.Error(404, "name not found");
    if (rec->OwnerID != s.Identity.DID) {
      return a.Error(403, "only the owner can transfer this name");
    }
    if (auto reg = ParseRFC3339Clock(rec->RegisteredAt)) {
      if (std::chrono::system_clock::now() < *reg + kTransferLock) {
        return a.JSON(403, json{{"error", "transfer-locked"},
                                {"name", name},
                                {"lock_until", FormatRFC3339(*reg + kTransferLock)},
                                {"message",
                                 "name is within 90-day transfer lockdown period "
                                 "(CIS-03 §13.5)"}});
      }
    }
    if (!keys_(to)) return a.Error(400, "to_owner is not a did:key DID");
    int64_t seq = rec->Seq + 1;
    std::string sig = SignText(TransferText(name, s.Identity.DID, to, seq), s.Identity.PrivateKey);
    a.JSON(200, json{{"transferred", false},
                     {"pending", true},
                     {"name", name},
                     {"new_owner", to},
                     {"offer",
                      {{"name", name},
                       {"from_owner", s.Identity.DID},
                       {"to_owner", to},
                       {"seq", seq},
                       {"from_signature", sig}}},
                     {"message",
                      "the new owner completes the transfer on its node with POST "
                      "/api/ans/transfer/accept and this offer"}});
  }

  void acceptTransfer(const Services& s, const Request& q, Response& a) {
    json offer = velk::ParseJSONBody(q.Body);
    if (offer.is_object() && offer.contains("offer")) offer = offer["offer"];
    if (!offer.is_object()) return a.Error(400, "invalid request body");
    std::string name, from, to, from_sig;
    int64_t seq = 0;
    try {
      name = offer.at("name").get<std::string>();
      from = offer.at("from_owner").get<std::string>();
      to = offer.at("to_owner").get<std::string>();
      from_sig = offer.at("from_signature").get<std::string>();
      seq = offer.at("seq").get<int64_t>();
    } catch (const std::exception&) {
      return a.Error(400, "invalid request body");
    }
    if (to != s.Identity.DID) return a.Error(403, "the offer names another new owner");
    if (quotaRefused(to, name, a)) return;
    auto now = std::chrono::system_clock::now();
    auto stored = store_.Get(name);
    NameRecord r = stored ? *stored : NameRecord{};
    r.Name = name;
    r.PeerID = s.PeerID;
    if (r.Namespace.empty()) r.Namespace = ExtractNamespace(name);
    r.OwnerID = to;
    r.Seq = seq;
    r.RegisteredAt = FormatRFC3339(now);
    r.ExpiresAt = FormatRFC3339(now + 24h);
    if (r.TTL < 1) r.TTL = 3600;
    r.State.clear();
    SignRecord(r, s.Identity.PrivateKey);
    GossipTransferRecord t{name,
                           from,
                           to,
                           from_sig,
                           SignText(TransferText(name, from, to, seq), s.Identity.PrivateKey),
                           r};
    // The message goes through the same checks every peer runs; only a message this node
    // accepts itself is published.
    std::string msg = MarshalGossipTransfer(t);
    try {
      if (!handler_->HandleMessage(msg)) return a.Error(409, "transfer changed nothing");
    } catch (const std::exception& e) {
      return a.Error(409, std::string("transfer refused: ") + e.what());
    }
    persist(s.Store, r);
    s.Publish(NameChanged{.Action = "transferred", .Record = store_.Get(name).value_or(r)});
    publish(s, msg, "transfer", name);
    if (s.NetIO) ansDHTPublish(*s.NetIO, s.Node, r);
    a.JSON(200, json{{"transferred", true}, {"name", name}, {"new_owner", to}});
  }

  // The node's own card, completed and signed by the node's DID; receivers check the signature.
  void publishCard(const Services& s, const Request& q, Response& a) {
    AgentCard c;
    try {
      json body = velk::ParseJSON(q.Body);
      c = CardFromJSON(body);
    } catch (const std::exception&) {
      return a.Error(400, "invalid request body");
    }
    if (c.ID.empty()) c.ID = "agent://" + (s.Identity.DID.empty() ? s.PeerID : s.Identity.DID);
    if (c.Name.empty()) c.Name = c.ID;
    if (c.DID.empty()) c.DID = s.Identity.DID;
    if (c.DID != s.Identity.DID) return a.Error(400, "did must be this node's DID");
    if (auto held = cards_.Get(c.ID); held && held->Seq >= c.Seq) c.Seq = held->Seq + 1;
    try {
      ValidateCard(c);
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    SignCard(c, s.Identity.PrivateKey);
    if (cards_.Put(c)) s.Publish(CardChanged{.Action = "stored", .Card = c});
    if (s.Node) {
      try {
        publishOn(*s.Node, kCardTopic, MarshalGossipPublish(c));
      } catch (const std::exception&) {
      }
    }
    a.JSON(200, json{{"published", true}, {"id", c.ID}});
  }

  // The node an agent URI names: this node's own URIs stay as they are; a registered name
  // becomes the URI of its record's peer; "agent://<peer ID>" is itself. Empty when unknown.
  std::string datagramTarget(const Services& s, const std::string& dest) const {
    if (s.AIP->GetNameTable().IsLocal(dest)) return dest;
    try {
      auto res = store_.Resolve(dest);
      if (!res.Records.empty() && !res.Records.front().PeerID.empty()) {
        return aip::URIForPeer(res.Records.front().PeerID);
      }
    } catch (const std::exception&) {
    }
    auto peer = aip::PeerOfURI(dest);
    if (!peer) return "";
    try {
      return aip::URIForPeer(mf::PeerId::Parse(*peer).ToString());
    } catch (const std::exception&) {
      return "";
    }
  }

  // One datagram: delivered here when dest is this node, else carried over the ORP stream to
  // the node dest resolves to. Only a delivered or written datagram answers 200.
  void aipSend(const Services& s, const Request& q, Reply done) const {
    auto answer = [&done](int status, json body) {
      Response a;
      a.JSON(status, std::move(body));
      done(std::move(a));
    };
    auto fail = [&answer](int status, std::string message) {
      answer(status, json{{"sent", false}, {"message", std::move(message)}});
    };
    json body = velk::ParseJSONBody(q.Body);
    if (body.is_discarded() || !body.is_object() || !body.contains("dest") ||
        !body["dest"].is_string() || !body.contains("proto") ||
        !body["proto"].is_number_integer() || body["proto"].get<int64_t>() < 0 ||
        body["proto"].get<int64_t>() > 255 ||
        (body.contains("payload") && !body["payload"].is_string())) {
      return fail(400, "invalid request");
    }
    if (!s.AIP) return fail(500, "aip: no local URI registered");
    const std::string dest = body["dest"].get<std::string>();
    const auto proto = static_cast<uint8_t>(body["proto"].get<int>());
    const std::string payload = body.value("payload", "");
    const std::string target = datagramTarget(s, dest);
    if (target.empty()) return fail(404, "aip: no node known for " + dest);
    std::string wire;
    try {
      wire = s.AIP->Send(target, static_cast<aip::Protocol>(proto), payload);
    } catch (const std::exception& e) {
      return fail(400, e.what());
    }
    if (s.AIP->GetNameTable().IsLocal(target)) {
      try {
        s.AIP->HandleDatagram(wire);
      } catch (const std::exception& e) {
        return fail(422, e.what());
      }
      return answer(200, json{{"sent", true}, {"bytes", wire.size()}, {"dest", target}});
    }
    if (!s.ORP || !s.NetIO) return fail(503, "aip: no datagram transport to " + target);
    const size_t bytes = wire.size();
    aipSendRemote(*s.NetIO, s.ORP, target, proto, payload,
                  [done = std::move(done), target, bytes](std::string why) {
                    Response a;
                    if (why.empty()) {
                      a.JSON(200, json{{"sent", true}, {"bytes", bytes}, {"dest", target}});
                    } else {
                      a.JSON(502,
                             json{{"sent", false},
                                  {"message", fmt::format("aip: send to {}: {}", target, why)}});
                    }
                    done(std::move(a));
                  });
  }

  Store store_;
  std::mutex goneMu_;  // held while the unregistration rows and the store's entries are matched
  KeyLookup keys_ = DIDKeyLookup();
  std::unique_ptr<GossipHandler> handler_;
  CardCache cards_;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::ans
