#include "internal/ans/net.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/p2p/limited.h"
#include "internal/p2p/node.h"
#include "lib/libp2p/core/async.h"
#include "lib/libp2p/core/stream.h"
#include "lib/libp2p/kad/validator.h"
#include "orp/orp.h"

namespace velk::ans {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kStreamDeadline = 5s;
constexpr auto kPeerFetch = 5s;
constexpr auto kDHTTimeout = 10s;
constexpr size_t kPeersAsked = 5;

std::string frame(std::string_view body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(body);
  return out;
}

// One length-prefixed frame of at most max bytes; throws on a longer one or a short read.
asio::awaitable<std::string> readFrame(libp2p::Stream& s, size_t max) {
  std::string len(4, '\0');
  co_await s.ReadFull(std::span<char>(len.data(), len.size()));
  uint32_t n = (uint32_t(uint8_t(len[0])) << 24) | (uint32_t(uint8_t(len[1])) << 16) |
               (uint32_t(uint8_t(len[2])) << 8) | uint32_t(uint8_t(len[3]));
  if (n > max) throw Error("frame too large");
  std::string body(n, '\0');
  if (n) co_await s.ReadFull(std::span<char>(body.data(), body.size()));
  co_return body;
}

// A record received from the network, validated as a registration with no stored record.
std::optional<NameRecord> accept(const json& j, const KeyLookup& keys, std::string* why,
                                 bool allow_expired = false) {
  try {
    NameRecord r = RecordFromJSON(j);
    if (auto e = allow_expired ? ValidateIgnoringExpiry(r, keys) : Validate(r, nullptr, keys)) {
      if (why) *why = e->Title;
      return std::nullopt;
    }
    return r;
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

// Put into the store; persist when the store took it. The store's preferred version is the
// answer, so a peer cannot talk a resolve into an older record.
// A record older than an unregistration this node holds is not taken: none.
std::optional<NameRecord> keep(const NetDeps& deps, NameRecord r) {
  if (deps.Names->Superseded(r)) {
    log::Linef("[ans] {}: a record older than its owner's unregistration is not taken", r.Name);
    return std::nullopt;
  }
  if (deps.Names->Put(r)) {
    if (deps.Persist) deps.Persist(r);
    return r;
  }
  auto held = deps.Names->Get(r.Name);
  return held ? *held : r;
}

asio::awaitable<std::optional<NameRecord>> queryPeer(std::shared_ptr<p2p::Node> node,
                                                     mf::PeerId peer, std::string name,
                                                     KeyLookup keys,
                                                     std::optional<NameRecord>* tombstone) {
  libp2p::StreamPtr s;
  try {
    libp2p::NewStreamOptions opts{.AllowLimited = p2p::AllowedOnLimitedConn(kRPCProtocol),
                                  .Reason = "velk/ans-rpc"};
    opts.Timeout = kStreamDeadline;
    opts.NoDial = true;
    std::vector<std::string> protos(1, std::string(kRPCProtocol));
    s = co_await node->Host->NewStream(peer, protos, opts);
    s->SetDeadline(libp2p::Clock::now() + kStreamDeadline);
    json req = json::object();
    req["name"] = name;
    co_await s->Write(frame(req.dump()));
    co_await s->CloseWrite();
    std::string body = co_await readFrame(*s, kMaxRequestFrame);
    s->Reset();
    json j = velk::ParseJSONOrDiscard(body);
    if (!j.is_object()) co_return std::nullopt;
    if (auto t = j.find("tombstone"); t != j.end() && tombstone) {
      if (auto u = accept(*t, keys, nullptr, true);
          u && isExpired(*u, std::chrono::system_clock::now()) && u->Name == name) {
        if (!*tombstone || (*tombstone)->Seq < u->Seq) *tombstone = std::move(*u);
      }
    }
    if (!j.value("found", false) || !j.contains("record")) co_return std::nullopt;
    co_return accept(j["record"], keys, nullptr);
  } catch (const std::exception&) {
    if (s) s->Reset();
    co_return std::nullopt;
  }
}

}  // namespace

std::string ansDHTKeyName(std::string_view name) {
  if (name.starts_with("agent://")) name.remove_prefix(8);
  return lowerASCII(name);
}

NameRecord Tombstone(const NameRecord& r, std::string_view private_key) {
  NameRecord t = r;
  auto now = std::chrono::system_clock::now();
  t.Seq = r.Seq + 1;
  t.RegisteredAt = FormatRFC3339(now - 2s);
  t.ExpiresAt = FormatRFC3339(now - 1s);
  t.State.clear();
  SignRecord(t, private_key);
  return t;
}

int clampBulkLimit(int limit) { return limit < 1 || limit > 50 ? 50 : limit; }

std::shared_ptr<libp2p::kad::Validator> NewDHTValidator(KeyLookup keys) {
  auto parse = [keys](const std::string& key, const std::string& value) {
    json j = velk::ParseJSONOrDiscard(value);
    if (j.is_discarded()) throw Error("velk-ans: value is not JSON");
    std::string why;
    // An expired record is kept: the owner's unregistration leaves one behind, with a higher
    // seq, so that the name stops resolving through the DHT too.
    auto r = accept(j, keys, &why, true);
    if (!r) throw Errorf("velk-ans: invalid record: {}", why);
    if ("/velk-ans/" + ansDHTKeyName(r->Name) != key) throw Error("velk-ans: key/name mismatch");
    return *r;
  };
  auto validate = [parse](const std::string& key, const std::string& value) { parse(key, value); };
  auto select = [parse](const std::string& key, const std::vector<std::string>& values) {
    size_t best = 0;
    std::optional<NameRecord> top;
    for (size_t i = 0; i < values.size(); i++) {
      try {
        NameRecord r = parse(key, values[i]);
        if (!top || r.Seq > top->Seq || (r.Seq == top->Seq && r.Signature > top->Signature)) {
          top = r;
          best = i;
        }
      } catch (const std::exception&) {
      }
    }
    return best;
  };
  return std::make_shared<libp2p::kad::FuncValidator>(validate, select);
}

std::optional<std::string> serveRPC(const Store& store, std::string_view body) {
  json req = velk::ParseJSONOrDiscard(body);
  if (!req.is_object() || !req.contains("name") || !req["name"].is_string()) return std::nullopt;
  const std::string name = req["name"].get<std::string>();
  auto r = store.Get(name);
  json out = {{"found", r.has_value()}};
  if (r) {
    out["record"] = ToJSON(*r);
  } else if (auto u = store.UnregistrationOf(name)) {
    out["unregistered"] = true;
    out["tombstone"] = ToJSON(u->Record);
  }
  return out.dump();
}

std::optional<std::string> serveBulk(const Store& store, std::string_view body) {
  json req = velk::ParseJSONOrDiscard(body);
  if (!req.is_object()) return std::nullopt;
  LookupRequest lr;
  try {
    if (auto it = req.find("tags"); it != req.end() && !it->is_null()) {
      lr.Tags = it->get<std::vector<std::string>>();
    }
    lr.Namespace = req.value("namespace", "");
    lr.Limit = clampBulkLimit(req.value("limit", 0));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  json recs = json::array();
  for (const auto& res : store.Lookup(lr)) recs.push_back(ToJSON(res.Record));
  std::string out = json{{"records", recs}}.dump();
  if (out.size() > kMaxBulkReply) return std::nullopt;
  return out;
}

void publishOn(p2p::Node& node, std::string_view topic, std::string data) {
  node.Publish(std::string(topic), std::move(data));
}

void aipSendRemote(asio::io_context& io, std::shared_ptr<orp::StreamHandler> orp, std::string dest,
                   uint8_t proto, std::string payload, std::function<void(std::string)> done) {
  spawnDetached(
      io,
      [](std::shared_ptr<orp::StreamHandler> orp, std::string dest, uint8_t proto,
         std::string payload, std::function<void(std::string)> done) -> asio::awaitable<void> {
        std::string why;
        try {
          co_await libp2p::detail::WithTimeout(
              orp->SendRawAsync(dest, static_cast<aip::Protocol>(proto), std::move(payload)), 10s,
              "aip send");
        } catch (const std::exception& e) {
          why = e.what();
          if (why.empty()) why = "send failed";
        }
        done(std::move(why));
      }(std::move(orp), std::move(dest), proto, std::move(payload), std::move(done)));
}

void spawnDetached(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), asio::detached);
}

void startANSRPC(p2p::Node& node, Store& store) {
  if (!node.Host) return;
  auto serve = [&store](auto fn) {
    return [&store, fn](libp2p::StreamPtr s) -> asio::awaitable<void> {
      try {
        s->SetDeadline(libp2p::Clock::now() + kStreamDeadline);
        std::string body = co_await readFrame(*s, kMaxRequestFrame);
        if (auto reply = fn(store, body)) {
          co_await s->Write(frame(*reply));
          co_await s->CloseWrite();
        } else {
          s->Reset();
        }
      } catch (const std::exception&) {
        s->Reset();
      }
    };
  };
  node.Host->SetStreamHandler(std::string(kRPCProtocol), serve(serveRPC));
  log::Linef("[ans] registered RPC stream handler {}", kRPCProtocol);
  node.Host->SetStreamHandler(std::string(kBulkProtocol), serve(serveBulk));
  log::Linef("[ans] registered bulk RPC stream handler {}", kBulkProtocol);
}

asio::awaitable<void> ansDHTPut(std::shared_ptr<p2p::Node> node, NameRecord r) {
  if (!node || !node->DHT) co_return;
  try {
    co_await libp2p::detail::WithTimeout(
        node->DHT->PutValue("/velk-ans/" + ansDHTKeyName(r.Name), ToJSON(r).dump()), kDHTTimeout,
        "dht put");
  } catch (const std::exception& e) {
    log::Linef("[ans] DHT put {}: {}", r.Name, e.what());
  }
}

void ansDHTPublish(asio::io_context& io, std::shared_ptr<p2p::Node> node, NameRecord r) {
  if (!node || !node->DHT) return;
  try {
    node->DHT->PutLocal("/velk-ans/" + ansDHTKeyName(r.Name), ToJSON(r).dump());
  } catch (const std::exception& e) {
    log::Linef("[ans] DHT put {}: {}", r.Name, e.what());
    return;
  }
  spawnDetached(io, ansDHTPut(std::move(node), std::move(r)));
}

asio::awaitable<std::optional<NameRecord>> ansDHTGet(std::shared_ptr<p2p::Node> node, NetDeps deps,
                                                     std::string name,
                                                     std::optional<NameRecord>* tombstone) {
  if (!node || !node->DHT) co_return std::nullopt;
  std::string value;
  try {
    value = co_await libp2p::detail::WithTimeout(
        node->DHT->GetValue("/velk-ans/" + ansDHTKeyName(name)), kDHTTimeout, "dht get");
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  json j = velk::ParseJSONOrDiscard(value);
  if (j.is_discarded()) co_return std::nullopt;
  std::string why;
  auto r = accept(j, deps.Keys, &why);
  if (!r) {
    log::Linef("[ans] DHT get {}: validation failed: {}", name, why);
    if (tombstone) {
      if (auto t = accept(j, deps.Keys, nullptr, true)) *tombstone = std::move(*t);
    }
    co_return std::nullopt;
  }
  log::Linef("[ans] DHT resolved {} \u2192 {}", name, r->PeerID);
  co_return keep(deps, std::move(*r));
}

// The peers are asked one after another within one shared deadline: the answer is the first
// valid record.
asio::awaitable<std::optional<NameRecord>> ansL4PeerQuery(std::shared_ptr<p2p::Node> node,
                                                          NetDeps deps, std::string name,
                                                          std::optional<NameRecord>* gone) {
  std::optional<NameRecord> none;
  std::optional<NameRecord>& tombstone = gone ? *gone : none;
  if (!node || !node->Host) co_return std::nullopt;
  auto peers = node->ConnectedPeers();
  if (peers.size() > kPeersAsked) peers.resize(kPeersAsked);
  const auto deadline = std::chrono::steady_clock::now() + kPeerFetch;
  for (const auto& p : peers) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s) break;
    std::optional<NameRecord> r;
    try {
      r = co_await libp2p::detail::WithTimeout(queryPeer(node, p, name, deps.Keys, &tombstone),
                                               left, "peer query");
    } catch (const std::exception&) {
      continue;
    }
    if (!r) continue;
    if (tombstone && r->OwnerID == tombstone->OwnerID && r->Seq < tombstone->Seq) {
      log::Linef("[ans] L4 {}: a peer's record predates the owner's unregistration", name);
      continue;
    }
    log::Linef("[ans] L4 resolved {} via peer", name);
    co_return keep(deps, std::move(*r));
  }
  co_return std::nullopt;
}

}  // namespace velk::ans
