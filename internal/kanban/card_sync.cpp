#include "internal/kanban/card_sync.h"

#include <mutex>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/p2p/node.h"
#include "lib/multiformats/peerid.h"

namespace velk::kanban {

OrgCentralReply Organisations::CallOrgCentral(std::string_view ref, std::string_view method,
                                              const nlohmann::json& payload) {
  (void)method;
  (void)payload;
  throw Errorf("org {} not found in local cache; join the org first", Quote(std::string(ref)));
}

namespace {

std::string peerOfDID(std::string_view did) {
  return mf::PeerId::FromEd25519PublicKey(identity::DIDToPublicKey(did)).ToString();
}

}  // namespace

CardSync::CardSync(const daemon::Services& s, Manager& m, std::shared_ptr<Outbound> out)
    : s_(s), m_(m), out_(std::move(out)) {}

std::string CardSync::boardScopeFor(std::string_view board_id) {
  if (board_id.empty()) return "";
  try {
    return m_.GetBoard(board_id).Scope;
  } catch (const std::exception&) {
    return "";
  }
}

cardGossipMsg CardSync::buildMessage(std::string_view kind, const Card& card,
                                     const TaskEventRow* event, const std::string& scope) {
  cardGossipMsg m{.Action = std::string(kind), .Card = card, .BoardScope = scope};
  m.Sender = s_.Identity.DID;
  if (event) m.Event = *event;
  // The event always names this change: its card, its action, this node and its real time.
  m.Event.TaskID = card.ID;
  m.Event.Kind = std::string(kind);
  m.Event.Actor = s_.Identity.DID;
  if (m.Event.CreatedAt <= 0) m.Event.CreatedAt = m_.Now();
  m.Version = m_.NextCardVersion(card.ID);
  if (!s_.Identity.PrivateKey.empty()) {
    try {
      SignCardMsg(m, s_.Identity.PrivateKey, s_.Identity.DID);
    } catch (const std::exception& e) {
      log::Linef("[cards] JWS sign error: {}", e.what());
    }
  }
  return m;
}

void CardSync::BroadcastCard(std::string_view kind, const Card& card, const TaskEventRow* event) {
  if (card.ID.empty()) return;
  const std::string scope = boardScopeFor(card.BoardID);
  try {
    if (scope.size() >= 4 && scope.starts_with("org:")) {
      deliverCardToOrgMembers(scope, buildMessage(kind, card, event, scope));
      return;
    }
    if (!s_.Node) return;
    const std::string data = EncodeCardMsg(buildMessage(kind, card, event, scope));
    try {
      s_.Node->Publish(std::string(kCardTopic), data);
    } catch (const std::exception& e) {
      log::Linef("[cards] broadcast {} for card {}: {}", kind, Prefix(card.ID, 16), e.what());
      return;
    }
    log::Linef("[cards] broadcast {} for card {} (len={})", kind, Prefix(card.ID, 16), data.size());
  } catch (const std::exception& e) {
    log::Linef("[cards] marshal: {}", e.what());
  }
}

int CardSync::deliverCardToOrgMembers(const std::string& scope, const cardGossipMsg& m) {
  const std::string ref = scope.substr(4);
  if (ref.empty()) return 0;
  std::vector<std::string> members;
  auto out = out_.lock();
  if (!out) return 0;
  try {
    for (auto& did : out->Orgs->MembershipsByOrg(ref)) {
      if (!did.empty() && did != s_.Identity.DID) members.push_back(std::move(did));
    }
  } catch (const std::exception&) {
    members.clear();
  }
  if (members.empty()) {
    log::Linef(
        "[board-sync] WARN: org={} has 0 deliverable members; dropping {} for card {} (board "
        "scope ok? membership synced?)",
        Prefix(ref, 16), m.Action, Prefix(m.Card.ID, 16));
    return 0;
  }
  const std::string data = EncodeCardMsg(m);
  int started = 0;
  for (const auto& did : members) {
    std::string peer;
    try {
      peer = peerOfDID(did);
    } catch (const std::exception& e) {
      log::Linef("[board-sync] resolve {}: {}", Prefix(did, 16), e.what());
      continue;
    }
    // Each member on its own task: one unreachable member never holds the caller.
    streamCardToPeer(s_, peer, data,
                     fmt::format("{} for card {}", m.Action, Prefix(m.Card.ID, 16)));
    ++started;
  }
  log::Linef("[board-sync] delivering {} to {}/{} org members (org={})", m.Action, started,
             members.size(), Prefix(ref, 16));
  return started;
}

bool CardSync::handleCardGossipMsg(std::string_view data, std::string_view stream_peer) {
  const bool stream = !stream_peer.empty();
  cardGossipMsg m;
  try {
    m = DecodeCardMsg(data);
  } catch (const std::exception& e) {
    if (stream) {
      log::Linef("[board-sync] decode from {}: {}", Prefix(stream_peer, 12), e.what());
    } else {
      log::Linef("[cards] gossip decode: {}", e.what());
    }
    return false;
  }
  if (!stream && !s_.Identity.DID.empty() && m.Sender == s_.Identity.DID) return false;
  if (stream) {
    log::Linef("[board-sync] received {} for card {} from {}", m.Action, Prefix(m.Card.ID, 16),
               Prefix(stream_peer, 12));
  }
  if (m.Card.ID.empty()) return false;
  const std::string id = Prefix(m.Card.ID, 16);
  if (m.Sig.empty()) {
    log::Linef("[cards] \u2717 rejected unsigned {} for card {}", m.Action, id);
    return false;
  }
  try {
    VerifyCardMsg(m);
  } catch (const std::exception& e) {
    log::Linef("[cards] \u2717 signature verification failed for {} on card {}: {}", m.Action, id,
               e.what());
    return false;
  }
  if (stream) {
    std::string peer;
    try {
      peer = peerOfDID(m.Sender);
    } catch (const std::exception&) {
    }
    if (peer != stream_peer) {
      log::Linef(
          "[board-sync] \u2717 rejected {} for card {}: sender {} is not the stream's peer {}",
          m.Action, id, Prefix(m.Sender, 16), Prefix(stream_peer, 12));
      return false;
    }
  }
  RemoteApplied r;
  try {
    r = m_.ApplyRemoteCardEvent(m);
  } catch (const std::exception& e) {
    log::Linef("[cards] apply remote {} on card {}: {}", m.Action, id, e.what());
    return false;
  }
  if (r == RemoteApplied::kStale) {
    log::Linef("[cards] ignored stale {} on card {} from {} (version {})", m.Action, id,
               Prefix(m.Sender, 16), m.Version);
    return false;
  }
  log::Linef("[cards] applied {} on card {} from {}{}", m.Action, id, Prefix(m.Sender, 16),
             r == RemoteApplied::kEventOnly ? " (event only: the copy here is newer)" : "");
  if (r == RemoteApplied::kApplied) raiseWatch(m);
  return true;
}

void CardSync::raiseWatch(const cardGossipMsg& m) {
  const Card& c = m.Card;
  const std::string& self = s_.Identity.DID;
  const bool mine = !self.empty() && c.Claimant == self;
  auto out = out_.lock();
  if (!out) return;
  CardWatch& w = *out->Watch;
  const std::string& a = m.Action;
  if (a == "card.created" || a == "card.spawn_batch") {
    w.CardCreated(c, mine);
  } else if (a == "card.moved") {
    if (mine && c.ColumnKey == "in_progress") {
      w.CardAssigned(c);
    } else if (c.ColumnKey == "in_review") {
      w.CardReviewReady(c);
    } else if (c.ColumnKey == "ready") {
      w.CardCreated(c, mine);
    }
  } else if (a == "card.submitted") {
    if (c.ColumnKey == "in_review") w.CardReviewReady(c);
  } else if (a == "card.accepted") {
    if (c.Publisher == self) w.CardDone(c);
  } else if (a == "card.rejected") {
    if (c.ColumnKey == "ready") w.CardCreated(c, false);
  } else if (a == "card.released") {
    if (c.ColumnKey == "ready") w.CardReleased(c);
  } else if (a == "card.handoff") {
    if (c.HandoffTarget == self) w.CardHandoff(c, m.Sender);
  } else if (a == "card.checkpoint") {
    w.CardCheckpoint(c, "remote checkpoint");
  }
}

namespace {

// Made at the node's start, read by the topic loop and the stream handler.
struct syncHolder {
  std::mutex mu;
  std::shared_ptr<CardSync> sync;
  std::shared_ptr<CardSync> get() {
    std::lock_guard l(mu);
    return sync;
  }
};

}  // namespace

void RegisterCardSync(daemon::Registrar& r, std::shared_ptr<Outbound> out) {
  auto holder = std::make_shared<syncHolder>();
  r.OnStart(daemon::Phase::kNameStore, [holder, out](daemon::Services& s) {
    auto* m = s.Find<Manager>();
    if (!m) return;
    auto sync = std::make_shared<CardSync>(s, *m, out);
    {
      std::lock_guard l(holder->mu);
      holder->sync = sync;
    }
    // Before any route is served: the routes read the broadcaster without a lock.
    out->Broadcast = sync;
  });
  r.Gossip(daemon::Phase::kFeatures, std::string(kCardTopic),
           [holder](const daemon::Services&, const daemon::GossipMessage& g) {
             if (auto sync = holder->get()) sync->handleCardGossipMsg(g.Data, "");
           });
  r.OnStart(daemon::Phase::kFeatures, [holder](daemon::Services& s) {
    if (!s.Node) return;
    log::Linef("[cards] subscribed to {}", kCardTopic);
    ServeCardStreams(s, [holder, sp = &s](std::string data, std::string peer) {
      auto sync = holder->get();
      if (!sync) return;
      auto work = [sync, data = std::move(data), peer = std::move(peer)] {
        sync->handleCardGossipMsg(data, peer);
      };
      // Applying is store work: off the threads that move the network's bytes.
      if (sp->RunBlocking) {
        sp->RunBlocking(std::move(work));
      } else {
        work();
      }
    });
    log::Linef("[board-sync] registered direct stream handler {}", kCardSyncProtocol);
  });
  r.OnStop([](daemon::Services& s) { StopCardStreams(s); });
}

}  // namespace velk::kanban
