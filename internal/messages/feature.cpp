#include "internal/messages/feature.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <mutex>
#include <set>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/config/config.h"
#include "internal/identity/identity.h"
#include "internal/messages/dm.h"
#include "internal/messages/peer_limits.h"
#include "internal/messages/rate.h"
#include "internal/messages/seal.h"
#include "internal/messages/topics.h"
#include "internal/outbox/frame.h"
#include "internal/outbox/outbox.h"
#include "internal/p2p/limited.h"
#include "internal/p2p/node.h"
#include "lib/libp2p/core/stream.h"

namespace velk::messages {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using daemon::GossipMessage;
using daemon::ordered_json;
using daemon::Reply;
using daemon::Request;
using daemon::Response;
using daemon::Services;
using json = nlohmann::json;

constexpr auto kOrgTimeout = 8s;
constexpr auto kDirectTimeout = 15s;
constexpr size_t kMaxAckFrame = 65536;
// A topic name becomes a gossip topic id and a map key: it stays short.
constexpr size_t kMaxTopicName = 256;

// Whether did names the given peer; false for a DID without an Ed25519 key.
bool isPeerOf(const std::string& did, const std::string& peer) {
  try {
    return !peer.empty() && outbox::didToPeerID(did).ToString() == peer;
  } catch (const std::exception&) {
    return false;
  }
}

// Kept out of the coroutines: g++ 12 cannot build braced temporaries inside them.
std::string ackFrame(const std::string& id, const std::string& from) {
  outbox::MsgACK a;
  a.AckIDs.push_back(id);
  a.From = from;
  return outbox::Frame(outbox::EncodeACK(a));
}

std::optional<json> bodyObject(const Request& q) {
  // A direct message's cap follows a setting: a large one has its body on disk.
  json j = q.BodyOnDisk ? velk::ParseJSONBody(q.BodyText()) : velk::ParseJSONBody(q.Body);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// A text member; nullopt when present with another type.
std::optional<std::string> textOf(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "messages"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kFeatures, [this](Services& s) { start(s); });
    r.Gossip(daemon::Phase::kFeatures, kDMTopic,
             [this](const Services& s, const GossipMessage& m) { onDMGossip(s, m); });
    r.OnStart(daemon::Phase::kUserTopics, [this](Services& s) { initTopics(s); });
    r.OnStop([](Services& s) {
      if (!s.Node || !s.Node->Host) return;
      s.Node->Host->RemoveStreamHandler(kDMProtocol);
      s.Node->Host->RemoveStreamHandler(kOrgIMProtocol);
    });

    r.AsyncRoute("POST /api/dm/send", [this](const Services& s, const Request& q, Reply done) {
      handleDMSend(s, q, std::move(done));
    });
    r.AsyncRoute("POST /api/dm/send-plaintext",
                 [this](const Services& s, const Request& q, Reply done) {
                   handleDMSendPlaintext(s, q, std::move(done));
                 });
    r.Route("GET /api/dm/inbox",
            [this](const Services& s, const Request& q, Response& a) { handleDMInbox(s, q, a); });
    r.Route("GET /api/dm/inbox/priority", [this](const Services& s, const Request& q, Response& a) {
      handleDMPriorityInbox(s, q, a);
    });
    r.Route("POST /api/dm/{id}/ack",
            [this](const Services&, const Request& q, Response& a) { handleDMAck(q, a); });
    r.Route("GET /api/dm/thread/{peer}",
            [this](const Services& s, const Request& q, Response& a) { handleDMThread(s, q, a); });
    r.Route("POST /api/crypto/encrypt", [](const Services& s, const Request& q, Response& a) {
      handleEncrypt(s.Identity, q, a);
    });
    r.Route("POST /api/crypto/decrypt", [](const Services& s, const Request& q, Response& a) {
      handleDecrypt(s.Identity, q, a);
    });
    r.Route("GET /api/topics",
            [this](const Services&, const Request&, Response& a) { handleTopicList(a); });
    r.Route("POST /api/topics",
            [this](const Services& s, const Request& q, Response& a) { handleTopicJoin(s, q, a); });
    r.Route("POST /api/topics/{name}/leave",
            [this](const Services&, const Request& q, Response& a) { handleTopicLeave(q, a); });
    r.Route("POST /api/topics/{name}/send",
            [this](const Services& s, const Request& q, Response& a) { handleTopicSend(s, q, a); });
    r.Route("GET /api/topics/{name}/messages",
            [this](const Services&, const Request& q, Response& a) { handleTopicMessages(q, a); });
    index(r);
  }

 private:
  static void index(daemon::Registrar& r) {
    r.Index({"POST",
             "/api/dm/send",
             "Send an already encrypted direct message",
             {{.Name = "to", .Type = "string", .Required = true, .Description = "Recipient DID"},
              {.Name = "ciphertext", .Type = "string", .Required = true, .Description = ""},
              {.Name = "enc", .Type = "string", .Description = "HPKE encapsulated key"},
              {.Name = "algo", .Type = "string", .Description = "hpke, nacl or plain"}}});
    r.Index({"POST",
             "/api/dm/send-plaintext",
             "Send a text, sealed to the recipient by this node",
             {{.Name = "to", .Type = "string", .Required = true, .Description = "Recipient DID"},
              {.Name = "plaintext", .Type = "string", .Required = true, .Description = ""}}});
    r.Index({"GET", "/api/dm/inbox", "This node's direct messages, newest first", {}});
    r.Index({"GET",
             "/api/dm/inbox/priority",
             "This node's direct messages, most urgent first (query: limit, 50 unless set)",
             {}});
    r.Index({"POST", "/api/dm/{id}/ack", "Mark a direct message acknowledged", {}});
    r.Index({"GET", "/api/dm/thread/{peer}", "The conversation with one DID", {}});
    r.Index({"POST", "/api/crypto/encrypt", "Encrypt a text for a DID (hpke or nacl)", {}});
    r.Index({"POST", "/api/crypto/decrypt", "Open a text addressed to this node", {}});
    r.Index({"GET", "/api/topics", "Joined topic rooms", {}});
    r.Index({"POST", "/api/topics", "Join a topic room", {}});
    r.Index({"POST", "/api/topics/{name}/leave", "Leave a topic room", {}});
    r.Index({"POST", "/api/topics/{name}/send", "Post to a topic room", {}});
    r.Index({"GET", "/api/topics/{name}/messages", "A room's kept messages", {}});
  }

  void start(Services& s) {
    // A body that cannot hold a message within the limit is refused from its header, before it
    // is read: JSON escapes make a text at most six times longer.
    const size_t cap = 6 * static_cast<size_t>(s.Config.Limits.DMMaxBytes) + (4 << 10);
    for (const char* route : {"POST /api/dm/send", "POST /api/dm/send-plaintext"}) {
      daemon::RegisterBodyLimit(
          route, cap,
          fmt::format("direct message too large: at most {} bytes", s.Config.Limits.DMMaxBytes));
    }
    if (s.Store) dms_ = std::make_unique<DMStore>(*s.Store);
    // A token's bucket holds a minute's sends and refills evenly over the minute.
    const double per_minute = s.Config.Limits.DMPerMinute;
    rate_.emplace(per_minute, per_minute / 60);
    log::Linef("[dm] subscribed to {}", kDMTopic);
    if (auto* box = s.Find<outbox::Outbox>()) {
      const Services* sp = &s;
      box->Handle("dm", [this, sp](const outbox::MsgEnvelope& e) { onOutboxDM(*sp, e); });
      box->HandleRaw(
          [this, sp](std::string_view body, const std::string& peer) { onRawDM(*sp, body, peer); });
    }
    if (!s.Node || !s.Node->Host) return;
    const Services* sp = &s;
    s.Node->Host->SetStreamHandler(kDMProtocol, [this, sp](libp2p::StreamPtr st) {
      return handleDMStream(*sp, std::move(st));
    });
    log::Linef("[dm] registered direct stream handler {}", kDMProtocol);
    s.Node->Host->SetStreamHandler(kOrgIMProtocol, [sp](libp2p::StreamPtr st) {
      return handleOrgIMStream(*sp, std::move(st));
    });
    log::Linef("[org-im] registered direct stream handler {}", kOrgIMProtocol);
  }

  // ---- receiving

  // Stores a message that arrived for this node, once its sender was proven, and tells the
  // observers of received messages of its first copy. Throws when it is refused or the store
  // failed.
  // What one peer may put in the table is bounded by size, rate and count; a full table lets
  // its oldest received message go.
  void accept(const Services& s, DirectMessage m, const char* via) {
    if (!dms_) throw Error("store not initialized");
    if (m.ID.empty() || m.ID.size() > kMaxIDLength) throw Error("dm: invalid id");
    if (m.Ciphertext.size() + m.Enc.size() + m.Nonce.size() > kMaxPeerDMBytes) {
      throw Error("dm: message too large");
    }
    if (!peerRate_.Allow(m.FromDID)) throw Error("dm: sender over its message rate");
    const config::LimitsConfig& lim = s.Config.Limits;
    if (dms_->CountFrom(m.FromDID, m.ToDID) >= lim.DMReceivedPerSender) {
      throw Error("dm: too many messages stored from this sender");
    }
    if (dms_->CountReceived(m.ToDID) >= lim.DMReceivedMax) {
      if (auto gone = dms_->DropOldestReceived(m.ToDID)) {
        log::Linef("[dm] message store full ({}): dropped the oldest message {} from {}",
                   lim.DMReceivedMax, Prefix(gone->first, 16), Prefix(gone->second, 16));
      }
    }
    m.LocalPlaintext.clear();
    if (dms_->SendDM(m)) s.Publish(DMReceived{.Message = std::move(m), .Via = via});
  }

  void onDMGossip(const Services& s, const GossipMessage& g) {
    auto m = DecodeDMGossip(g.Data);
    if (!m || s.Identity.DID.empty() || m->ToDID != s.Identity.DID) return;
    if (!isPeerOf(m->FromDID, g.From)) {
      log::Linef("[dm] drop gossip: sender {} did not sign it", Prefix(m->FromDID, 16));
      return;
    }
    try {
      accept(s, *m, "gossip");
    } catch (const std::exception& e) {
      log::Linef("[dm] store incoming: {}", e.what());
    }
  }

  void onOutboxDM(const Services& s, const outbox::MsgEnvelope& e) {
    auto m = DecodeDMGossip(e.Payload.dump());
    if (!m) throw Error("dm: undecodable payload");
    if (m->FromDID != e.From) {
      log::Linef("[dm] drop outbox message: sender {} is not the envelope's signer",
                 Prefix(m->FromDID, 16));
      throw Error("dm: sender is not the envelope's signer");
    }
    if (s.Identity.DID.empty() || m->ToDID != s.Identity.DID) throw Error("dm: not for this node");
    accept(s, *m, "outbox");
  }

  void onRawDM(const Services& s, std::string_view body, const std::string& peer) {
    auto m = DecodeDMGossip(body);
    if (!m || s.Identity.DID.empty() || m->ToDID != s.Identity.DID) return;
    if (!isPeerOf(m->FromDID, peer)) return;
    accept(s, *m, "outbox");
  }

  asio::awaitable<void> handleDMStream(const Services& s, libp2p::StreamPtr st) {
    st->SetDeadline(libp2p::Clock::now() + kDirectTimeout);
    std::optional<DirectMessage> m;
    try {
      m = DecodeDMGossip(co_await outbox::ReadFrame(*st, kMaxDMFrame));
    } catch (const std::exception&) {
      st->Reset();
      co_return;
    }
    const std::string& self = s.Identity.DID;
    if (!m || self.empty() || m->ToDID != self) co_return;
    if (!isPeerOf(m->FromDID, st->RemotePeer().ToString())) {
      log::Linef("[dm] drop direct message: sender {} is not the stream's peer",
                 Prefix(m->FromDID, 16));
      co_return;
    }
    bool stored = true;
    try {
      accept(s, *m, "stream");
    } catch (const std::exception& e) {
      stored = false;
      log::Linef("[dm] store direct: {}", e.what());
    }
    if (!stored) co_return;
    // The sender counts the message delivered only on this answer; else it queues it.
    try {
      co_await st->Write(ackFrame(m->ID, self));
      co_await st->CloseWrite();
    } catch (const std::exception&) {
    }
  }

  // Organisations do not exist on this node yet: it is a member of none, so every frame is
  // refused after it was read.
  static asio::awaitable<void> handleOrgIMStream(const Services&, libp2p::StreamPtr st) {
    st->SetDeadline(libp2p::Clock::now() + kOrgTimeout);
    const std::string peer = st->RemotePeer().ToString();
    std::string body;
    try {
      body = co_await outbox::ReadFrame(*st, kMaxDMFrame, 1);
    } catch (const std::exception&) {
      st->Reset();
      co_return;
    }
    json j = velk::ParseJSONOrDiscard(body);
    if (!j.is_object() || !j.contains("org_did") || !j["org_did"].is_string() ||
        !j.contains("msg") || !j["msg"].is_object()) {
      log::Linef("[org-im] decode from {}: invalid frame", Prefix(peer, 12));
      co_return;
    }
    log::Linef("[org-im] drop: receiver not an active member of {} (claimed by sender)",
               Prefix(j["org_did"].get<std::string>(), 16));
  }

  // ---- sending

  // The organisation shared with a DID; none until organisations exist.
  static std::string sharedOrgWith(const Services&, const std::string&) { return ""; }

  // One try on the direct stream; true only when the recipient acknowledged the message.
  static asio::awaitable<bool> sendDMDirect(std::shared_ptr<p2p::Node> node, DirectMessage m) {
    if (!node || !node->Host || m.ToDID.empty()) co_return false;
    libp2p::StreamPtr st;
    try {
      const mf::PeerId peer = outbox::didToPeerID(m.ToDID);
      const std::string frame = outbox::Frame(EncodeDMGossip(m));
      // A relayed connection counts when the message fits what a relay lets through.
      if (!p2p::HasUsableConn(*node->Host, peer, kDMProtocol, frame.size())) co_return false;
      libp2p::NewStreamOptions opts{
          .AllowLimited = p2p::AllowedOnLimitedConn(kDMProtocol, frame.size()),
          .Reason = "velk/dm"};
      opts.Timeout = kDirectTimeout;
      opts.NoDial = true;
      st = co_await node->Host->NewStream(peer, std::vector<std::string>(1, kDMProtocol), opts);
      st->SetDeadline(libp2p::Clock::now() + kDirectTimeout);
      co_await st->Write(frame);
      co_await st->CloseWrite();
      auto ack = outbox::DecodeACK(co_await outbox::ReadFrame(*st, kMaxAckFrame));
      st->Reset();
      if (!ack || ack->From != m.ToDID ||
          std::find(ack->AckIDs.begin(), ack->AckIDs.end(), m.ID) == ack->AckIDs.end()) {
        co_return false;
      }
      log::Linef("[dm] direct delivery to {}", Prefix(peer.ToString(), 16));
      co_return true;
    } catch (const std::exception&) {
      if (st) st->Reset();
      co_return false;
    }
  }

  static void broadcastDM(p2p::Node* node, const DirectMessage& m) {
    if (!node) return;
    try {
      node->Publish(kDMTopic, EncodeDMGossip(m));
    } catch (const std::exception& e) {
      log::Linef("[dm] broadcast: {}", e.what());
    }
  }

  static asio::awaitable<void> deliverDM(const Services& s, DirectMessage m) {
    if (!sharedOrgWith(s, m.ToDID).empty()) {
      // The organisation stream joins here once memberships exist.
    }
    if (co_await sendDMDirect(s.Node, m)) co_return;
    broadcastDM(s.Node.get(), m);
    if (auto* box = s.Find<outbox::Outbox>()) {
      try {
        box->EnqueueOutbox("dm", m.ToDID, json::parse(EncodeDMGossip(m)), true);
      } catch (const std::exception& e) {
        log::Linef("[dm] queue: {}", e.what());
      }
    }
  }

  // Stores the sender's row, then answers once the delivery attempts are over.
  void storeAndDeliver(const Services& s, DirectMessage m, Reply done) {
    Response a;
    try {
      if (!dms_) throw Error("store not initialized");
      dms_->SendDM(m);
    } catch (const std::exception& e) {
      a.Error(500, e.what());
      return done(std::move(a));
    }
    a.JSON(200, ordered_json{{"sent", true}, {"id", m.ID}});
    if (!s.NetIO) return done(std::move(a));
    asio::co_spawn(
        *s.NetIO,
        [&s, m = std::move(m), a = std::move(a),
         done = std::move(done)]() mutable -> asio::awaitable<void> {
          try {
            co_await deliverDM(s, m);
          } catch (const std::exception& e) {
            log::Linef("[dm] deliver: {}", e.what());
          }
          done(std::move(a));
        },
        asio::detached);
  }

  void handleDMSend(const Services& s, const Request& q, Reply done) {
    Response a;
    auto body = bodyObject(q);
    std::optional<std::string> to, ct, enc, nonce, algo;
    if (body) {
      to = textOf(*body, "to"), ct = textOf(*body, "ciphertext"), enc = textOf(*body, "enc");
      nonce = textOf(*body, "nonce"), algo = textOf(*body, "algo");
    }
    if (!body || !to || !ct || !enc || !nonce || !algo) {
      a.Error(400, "invalid request body");
      return done(std::move(a));
    }
    if (to->empty() || ct->empty()) {
      a.Error(400, "to and ciphertext required");
      return done(std::move(a));
    }
    // The members alone over the limit: refused before a record is built of them.
    if (auto refused = refuseSize(s, ct->size() + enc->size() + nonce->size())) {
      return done(std::move(*refused));
    }
    try {
      identity::DIDToPublicKey(*to);
    } catch (const std::exception& e) {
      a.Error(400, std::string("invalid recipient DID: ") + e.what());
      return done(std::move(a));
    }
    if (auto refused = refuseRate(s, q)) return done(std::move(*refused));
    DirectMessage m{.FromDID = s.Identity.DID,
                    .ToDID = *to,
                    .Ciphertext = *ct,
                    .Enc = *enc,
                    .Nonce = *nonce,
                    .Algo = algo->empty() ? "nacl" : *algo};
    if (auto refused = refuseMessage(s, m)) return done(std::move(*refused));
    storeAndDeliver(s, std::move(m), std::move(done));
  }

  // A local agent sends at most the set number of direct messages a minute per token; only
  // messages that would be sent count, refused ones cost nothing.
  std::optional<Response> refuseRate(const Services& s, const Request& q) {
    const int per_minute = s.Config.Limits.DMPerMinute;
    if (!rate_ || rate_->Allow(q.Get("Authorization"))) return std::nullopt;
    Response a;
    a.Set("Retry-After", "60");
    a.Error(429,
            fmt::format("too many direct messages: at most {} a minute per token", per_minute));
    return a;
  }

  // A message too large for the settings, or one the outbox has no room for, is refused before
  // it is stored, so that no caller can grow the database without bound.
  static std::optional<Response> refuseSize(const Services& s, size_t size) {
    const auto limit = static_cast<size_t>(s.Config.Limits.DMMaxBytes);
    if (size <= limit) return std::nullopt;
    Response a;
    a.Error(413, fmt::format("direct message too large: {} bytes, at most {}", size, limit));
    return a;
  }

  static std::optional<Response> refuseMessage(const Services& s, const DirectMessage& m) {
    if (auto refused = refuseSize(s, EncodeDMGossip(m).size())) return refused;
    Response a;
    if (auto* box = s.Find<outbox::Outbox>()) {
      if (std::string why = box->Refusal("dm", m.ToDID); !why.empty()) {
        a.Error(429, why);
        return a;
      }
    }
    return std::nullopt;
  }

  void handleDMSendPlaintext(const Services& s, const Request& q, Reply done) {
    Response a;
    auto body = bodyObject(q);
    std::optional<std::string> to, p, b, m;
    if (body) {
      to = textOf(*body, "to"), p = textOf(*body, "plaintext"), b = textOf(*body, "body");
      m = textOf(*body, "message");
    }
    if (!body || !to || !p || !b || !m) {
      a.Error(400, "invalid request body");
      return done(std::move(a));
    }
    const std::string text = !p->empty() ? *p : !b->empty() ? *b : *m;
    if (to->empty() || text.empty()) {
      a.Error(400,
              "to (recipient DID) and message text required (use plaintext, body, or message "
              "field)");
      return done(std::move(a));
    }
    // Sealing only grows the text: one already over the limit is refused unsealed.
    if (auto refused = refuseSize(s, text.size())) return done(std::move(*refused));
    DirectMessage msg;
    try {
      msg = SealPlaintext(s.Identity, *to, text);
    } catch (const daemon::HTTPError& e) {
      a.Error(e.Status(), e.Body());
      return done(std::move(a));
    }
    if (auto refused = refuseRate(s, q)) return done(std::move(*refused));
    if (auto refused = refuseMessage(s, msg)) return done(std::move(*refused));
    storeAndDeliver(s, std::move(msg), std::move(done));
  }

  void handleDMInbox(const Services& s, const Request& q, Response& a) {
    std::string did = q.Query("did").value_or("");
    if (did.empty()) did = s.Identity.DID;
    if (did.empty()) return a.Error(400, "did parameter required (or start daemon)");
    // Only this node's own messages are listed: rows it keeps for other DIDs are not served.
    if (did != s.Identity.DID) return a.Error(403, "only this node's inbox is listed");
    if (!dms_) return a.Error(500, "store not initialized");
    try {
      a.JSON(200, decryptMessages(s.Identity, dms_->GetInbox(did, 50)));
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  // A positive integer, else 50.
  static int limitOf(const Request& q) {
    const std::string v = q.Query("limit").value_or("");
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() && n > 0 ? n : 50;
  }

  void handleDMPriorityInbox(const Services& s, const Request& q, Response& a) {
    if (s.Identity.DID.empty()) return a.Error(503, "identity not initialized");
    if (!dms_) return a.Error(500, "store not initialized");
    try {
      auto list = dms_->GetInboxByPriority(s.Identity.DID, limitOf(q));
      ordered_json msgs = nullptr;  // an empty inbox is no list at all
      for (const auto& m : list) msgs.push_back(ToJSON(m));
      a.JSON(200, ordered_json{{"count", list.size()}, {"messages", msgs}});
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void handleDMAck(const Request& q, Response& a) {
    const std::string id = q.PathValue("id");
    if (!dms_) return a.Error(500, "store not initialized");
    try {
      dms_->AckDM(id);
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    a.JSON(200, ordered_json{{"acked", id}});
  }

  void handleDMThread(const Services& s, const Request& q, Response& a) {
    const std::string peer = q.PathValue("peer");
    if (peer.empty()) return a.Error(400, "peer path parameter required");
    if (s.Identity.DID.empty()) return a.Error(400, "identity not initialized");
    if (!dms_) return a.Error(500, "store not initialized");
    try {
      a.JSON(200, decryptMessages(s.Identity, dms_->GetThread(s.Identity.DID, peer, 100)));
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  // ---- topic rooms

  void initTopics(Services& s) {
    for (const auto& raw : s.Config.TopicsAutoJoin) {
      std::string name = trim(raw);
      // The same setting names the gossip topics the node itself joins at start ("/velk/ans",
      // "/velk/echo"): those are the network's, not rooms of this node's agents.
      if (name.empty() || name.front() == '/') continue;
      rooms_.join(name, "", "open", s.Identity.DID);
      joinedAny_ = true;
      try {
        initTopicMLS(mls_, s.Identity, name);
      } catch (const std::exception& e) {
        log::Linef("[topic] MLS init for {} failed: {}", name, e.what());
      }
      if (!s.Node) continue;
      try {
        s.Node->JoinTopic(std::string(kTopicPrefix) + name);
      } catch (const std::exception& e) {
        log::Linef("[topic] auto-join {} failed: {}", name, e.what());
        continue;
      }
      startTopicReadLoop(s, name);
    }
  }

  static std::string trim(std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return std::string(v);
  }

  // One read loop per room name: the subscription outlives a leave, and a later join reuses
  // it.
  void startTopicReadLoop(const Services& s, const std::string& name) {
    {
      std::lock_guard lock(loopsMu_);
      if (!loops_.insert(name).second) return;
    }
    if (!s.RunGossipLoop) return;
    s.RunGossipLoop(std::string(kTopicPrefix) + name,
                    [this, &s, name](const GossipMessage& g) { onTopicMessage(s, name, g); });
    log::Linef("[topic] read loop started for {}", name);
  }

  void onTopicMessage(const Services& s, const std::string& name, const GossipMessage& g) {
    auto m = DecodeTopicMessage(g.Data);
    if (!m) return;
    // A room message names its sender; it counts only when that sender signed it.
    if (!isPeerOf(m->From, g.From)) return;
    if (!rooms_.addMessage(name, *m)) return;
    rooms_.addMember(name, m->From);
    s.Publish(RoomMessage{.Room = name, .Message = std::move(*m), .FromPeer = true});
  }

  void handleTopicList(Response& a) {
    ordered_json list = ordered_json::array();
    for (const auto& r : rooms_.list()) list.push_back(topicSummary(*r));
    a.JSON(200, ordered_json{{"count", list.size()}, {"topics", list}});
  }

  void handleTopicJoin(const Services& s, const Request& q, Response& a) {
    auto body = bodyObject(q);
    std::optional<std::string> name, desc, access;
    if (body) {
      name = textOf(*body, "name"), desc = textOf(*body, "description");
      access = textOf(*body, "access");
    }
    if (!body || !name || !desc || !access) return a.Error(400, "invalid JSON");
    const std::string n = trim(*name);
    if (n.empty()) return a.Error(400, "name is required");
    if (n.size() > kMaxTopicName) {
      return a.Error(400, fmt::format("name must be at most {} bytes", kMaxTopicName));
    }
    auto room = rooms_.join(n, *desc, *access, s.Identity.DID);
    joinedAny_ = true;
    try {
      initTopicMLS(mls_, s.Identity, n);
    } catch (const std::exception&) {
      // The room works without its group key; nothing is encrypted with it yet.
    }
    if (s.Node) {
      try {
        s.Node->JoinTopic(std::string(kTopicPrefix) + n);
      } catch (const std::exception& e) {
        return a.Error(500, std::string("gossip join: ") + e.what());
      }
      startTopicReadLoop(s, n);
    }
    size_t members = 0;
    {
      std::shared_lock lock(room->mu);
      members = room->Members.size();
    }
    a.JSON(200, ordered_json{{"joined", true}, {"name", n}, {"members", members}});
  }

  void handleTopicLeave(const Request& q, Response& a) {
    const std::string name = q.PathValue("name");
    if (name.empty()) return a.Error(400, "topic name required");
    if (!joinedAny_) return a.Error(404, "no topics");
    if (!rooms_.leave(name)) return a.Error(404, "not in topic " + name);
    mls_.remove(name);
    a.JSON(200, ordered_json{{"left", true}, {"name", name}});
  }

  void handleTopicSend(const Services& s, const Request& q, Response& a) {
    const std::string name = q.PathValue("name");
    if (name.empty()) return a.Error(400, "topic name required");
    auto body = bodyObject(q);
    std::optional<std::string> text, reply;
    if (body) text = textOf(*body, "body"), reply = textOf(*body, "reply_to");
    if (!body || !text || !reply) return a.Error(400, "invalid JSON");
    if (text->empty()) return a.Error(400, "body is required");
    if (text->size() > kMaxBody) return a.Error(400, "body is too long");
    if (!rooms_.get(name)) return a.Error(404, "not in topic " + name);
    const auto now = std::chrono::system_clock::now();
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    TopicMessage m{.ID = "msg-" + std::to_string(ns),
                   .From = s.Identity.DID,
                   .Body = *text,
                   .ReplyTo = *reply,
                   .Timestamp = FormatRFC3339Nano(
                       Time{.Sec = ns / 1000000000, .Nsec = int32_t(ns % 1000000000)})};
    if (rooms_.addMessage(name, m) && s.Observed<RoomMessage>()) {
      s.Publish(RoomMessage{.Room = name, .Message = m});
    }
    if (s.Node) {
      try {
        s.Node->Publish(std::string(kTopicPrefix) + name, ToJSON(m).dump());
      } catch (const std::exception&) {
        // The message stays in the own room; peers that missed it do not see it.
      }
    }
    a.JSON(200, ordered_json{{"sent", true}, {"id", m.ID}});
  }

  void handleTopicMessages(const Request& q, Response& a) {
    const std::string name = q.PathValue("name");
    if (name.empty()) return a.Error(400, "topic name required");
    auto room = rooms_.get(name);
    if (!room) return a.Error(404, "not in topic " + name);
    ordered_json list = ordered_json::array();
    for (const auto& m : rooms_.messages(*room)) list.push_back(ToJSON(m));
    a.JSON(200, ordered_json{{"topic", name}, {"count", list.size()}, {"messages", list}});
  }

  std::unique_ptr<DMStore> dms_;
  std::optional<RateLimiter> rate_;  // per token, set at start from the settings
  RateLimiter peerRate_{kPeerDMBurst, kPeerDMPerSecond};
  topicManager rooms_;
  topicMLSManager mls_;
  std::atomic<bool> joinedAny_{false};  // a room was ever joined ("no topics" until then)
  std::mutex loopsMu_;
  std::set<std::string> loops_;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::messages
