#include "internal/disputes/exchange.h"

#include <algorithm>
#include <chrono>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/credits/credits.h"
#include "internal/credits/gossip.h"
#include "internal/tasks/tasks.h"
#include "jws/jws.h"

namespace velk::disputes {
namespace {

using json = nlohmann::json;

constexpr int kPendingTries = 60;
constexpr size_t kMaxPending = 256;

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json unsignedBody(const disputeMsg& m) {
  return json{{"type", m.Type},
              {"msg_id", m.MsgID},
              {"dispute_id", m.DisputeID},
              {"sender", m.Sender},
              {"body", m.Body}};
}

// A refusal that no later message can mend; anything else may succeed once the record it
// builds on has arrived.
struct refusal : Error {
  using Error::Error;
};

}  // namespace

std::string Encode(const disputeMsg& m) {
  json j = unsignedBody(m);
  j["sig"] = m.Sig;
  return j.dump();
}

disputeMsg DecodeDisputeMsg(std::string_view data) {
  if (data.size() > kMaxDisputeMessage) throw Error("dispute message too large");
  json j = velk::ParseJSONOrDiscard(data);
  if (j.is_discarded() || !j.is_object()) throw Error("dispute message is not a JSON object");
  auto member = [&](const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) {
      throw Errorf("dispute message member {} is not a text", key);
    }
    return it->get<std::string>();
  };
  disputeMsg m{.Type = member("type"),
               .MsgID = member("msg_id"),
               .DisputeID = member("dispute_id"),
               .Sender = member("sender"),
               .Sig = member("sig")};
  auto b = j.find("body");
  if (b == j.end() || !b->is_object()) throw Error("dispute message without body");
  m.Body = *b;
  if (m.Type.empty() || m.MsgID.empty() || m.DisputeID.size() != 36) {
    throw Error("dispute message without type, id or dispute");
  }
  return m;
}

std::string SignedPayload(const disputeMsg& m) { return jws::Canonicalize(unsignedBody(m)); }

void Sign(disputeMsg& m, std::string_view private_key, std::string_view did) {
  m.Sender = std::string(did);
  if (m.MsgID.empty()) m.MsgID = credits::NewUUID();
  m.Sig = jws::Sign(private_key, did, SignedPayload(m));
}

// ---- this node's acts

std::vector<std::string> Exchange::participants(const std::string& dispute_id) {
  std::vector<std::string> out;
  try {
    Dispute d = d_.store->GetDispute(dispute_id);
    out = {d.Disputant, d.Respondent};
    for (const auto& s : d_.store->GetPanelMembers(dispute_id)) out.push_back(s.Arbitrator);
  } catch (const std::exception&) {
  }
  std::erase(out, d_.self);
  return out;
}

std::string Exchange::Announce(std::string type, const std::string& dispute_id, json body) {
  if (d_.self.empty() || d_.private_key.empty()) return {};
  disputeMsg m{.Type = std::move(type), .DisputeID = dispute_id, .Body = std::move(body)};
  try {
    Sign(m, d_.private_key, d_.self);
  } catch (const std::exception& e) {
    log::Linef("[disputes] sign {}: {}", m.Type, e.what());
    return {};
  }
  markSeen(m);
  std::string data = Encode(m);
  keep(m, data);
  forward(m, data);
  return data;
}

// An arbitrator seated later learns of the seats before its own from every node that holds
// them; a copy it already has is a duplicate there.
void Exchange::keepAccept(const disputeMsg& m, const std::string& data) {
  std::vector<std::string> earlier;
  {
    std::lock_guard lk(mu_);
    auto& kept = accepts_[m.DisputeID];
    earlier = kept;
    if (kept.size() < 16) kept.push_back(data);
  }
  if (!d_.send || m.Sender == d_.self) return;
  for (const auto& x : earlier) d_.send(m.Sender, x);
}

void Exchange::Invite(const Dispute& d, const std::vector<std::string>& picked,
                      const std::vector<PanelMember>& panel, int want) {
  if (d_.self.empty() || d_.private_key.empty() || !d_.send) return;
  std::vector<std::string> to;
  {
    // One invitation per seat asked, and never more out than seats are free: every node seats
    // the same panel whatever order the acceptances reach it in. The send keeps an invitation
    // until the invited node has it, and its operator may take a while to answer.
    std::lock_guard lk(mu_);
    auto& out = invited_[d.DisputeID];
    std::set<std::string> seated;
    for (const auto& m : panel) seated.insert(m.Arbitrator);
    size_t busy = seated.size();
    for (const auto& did : out) busy += seated.contains(did) ? 0 : 1;
    for (const auto& did : picked) {
      if (busy >= static_cast<size_t>(want)) break;
      if (did == d_.self || seated.contains(did) || !out.insert(did).second) continue;
      to.push_back(did);
      ++busy;
    }
  }
  for (const auto& arbitrator : to) {
    disputeMsg m{.Type = "invite",
                 .DisputeID = d.DisputeID,
                 .Body = json{{"arbitrator", arbitrator},
                              {"dispute",
                               {{"task_id", d.TaskID},
                                {"disputant", d.Disputant},
                                {"respondent", d.Respondent},
                                {"reason", d.Reason},
                                {"filed_at", d.FiledAt}}}}};
    try {
      Sign(m, d_.private_key, d_.self);
    } catch (const std::exception& e) {
      return log::Linef("[disputes] sign invitation: {}", e.what());
    }
    d_.send(arbitrator, Encode(m));
    log::Linef("[arb-panel] invited {} to dispute {}", Prefix(arbitrator, 16),
               Prefix(d.DisputeID, 8));
  }
}

void Exchange::forward(const disputeMsg& m, const std::string& data) {
  if (!d_.send) return;
  for (const auto& did : participants(m.DisputeID)) {
    if (did != m.Sender) d_.send(did, data);
  }
}

// ---- messages from other nodes

Applied Exchange::refuse(const disputeMsg& m, std::string_view why) {
  log::Linef("[disputes] ✗ refused {} for dispute {} from {}: {}", m.Type, Prefix(m.DisputeID, 8),
             Prefix(m.Sender, 16), why);
  return Applied::kRefused;
}

Applied Exchange::Handle(std::string_view data, bool forward) {
  disputeMsg m;
  try {
    m = DecodeDisputeMsg(data);
  } catch (const std::exception& e) {
    log::Linef("[disputes] ✗ undecodable message: {}", e.what());
    return Applied::kRefused;
  }
  try {
    credits::VerifyByDID(m.Sender, SignedPayload(m), m.Sig);
  } catch (const std::exception& e) {
    return refuse(m, fmt::format("signature verification failed: {}", e.what()));
  }
  {
    // The same message comes from several nodes at once, each passing on what it applied.
    std::lock_guard lk(mu_);
    if (inflight_.contains(m.MsgID)) return Applied::kDuplicate;
    // Still waiting here for its record: a copy is not yet taken either.
    for (const auto& p : pending_) {
      if (p.msg.MsgID == m.MsgID) return Applied::kPending;
    }
    inflight_.insert(m.MsgID);
  }
  struct done {
    Exchange* x;
    const std::string& id;
    ~done() {
      std::lock_guard lk(x->mu_);
      x->inflight_.erase(id);
    }
  } release{this, m.MsgID};
  if (seen(m.MsgID)) return Applied::kDuplicate;
  return apply(m, true, forward);
}

bool Exchange::seen(const std::string& msg_id) {
  try {
    return d_.store->SeenMessage(msg_id);
  } catch (const std::exception& e) {
    // Unreadable, the id is taken as seen: a message lost is better than one applied twice.
    log::Linef("[disputes] read seen message {}: {}", Prefix(msg_id, 8), e.what());
    return true;
  }
}

void Exchange::keep(const disputeMsg& m, const std::string& data) {
  try {
    (void)d_.store->KeepMessage(m.MsgID, m.DisputeID, data);
  } catch (const std::exception& e) {
    log::Linef("[disputes] keep message {}: {}", Prefix(m.MsgID, 8), e.what());
  }
}

void Exchange::markSeen(const disputeMsg& m) {
  const auto keep =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(SeenMessageKeep());
  try {
    d_.store->RecordSeenMessage(m.MsgID, m.DisputeID, std::chrono::system_clock::now() + keep);
  } catch (const std::exception& e) {
    log::Linef("[disputes] record seen message {}: {}", Prefix(m.MsgID, 8), e.what());
  }
}

void Exchange::RetryPending() {
  std::deque<pending> due;
  {
    std::lock_guard lk(mu_);
    due.swap(pending_);
    for (const auto& p : due) inflight_.insert(p.msg.MsgID);
  }
  for (auto& p : due) {
    Applied a = apply(p.msg, false, p.forward);
    {
      std::lock_guard lk(mu_);
      inflight_.erase(p.msg.MsgID);
    }
    if (a != Applied::kPending) continue;
    std::lock_guard lk(mu_);
    // apply kept a fresh entry; carry the count of tries over to it.
    for (auto& q : pending_) {
      if (q.msg.MsgID != p.msg.MsgID) continue;
      q.tries = p.tries + 1;
      if (q.tries >= kPendingTries) {
        // Not marked seen: a later copy (its sender's outbox tries again) can still apply.
        log::Linef("[disputes] dropped {} for dispute {} for now: its record has not arrived",
                   p.msg.Type, Prefix(p.msg.DisputeID, 8));
        std::erase_if(pending_, [&](const pending& x) { return x.msg.MsgID == p.msg.MsgID; });
      }
      break;
    }
  }
}

void Exchange::checkInvitation(const disputeMsg& inv, std::string_view arbitrator) {
  if (inv.Type != "invite") throw refusal("not an invitation");
  try {
    credits::VerifyByDID(inv.Sender, SignedPayload(inv), inv.Sig);
  } catch (const std::exception& e) {
    throw refusal(fmt::format("invitation signature verification failed: {}", e.what()));
  }
  if (text(inv.Body, "arbitrator") != arbitrator) {
    throw refusal("invitation names another arbitrator");
  }
  const std::string disputant = text(inv.Body.value("dispute", json::object()), "disputant");
  if (inv.Sender != disputant) throw refusal("invitation not signed by the disputant");
  if (auto held = [&]() -> std::optional<Dispute> {
        try {
          return d_.store->GetDispute(inv.DisputeID);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      }()) {
    if (held->Disputant != inv.Sender) throw refusal("invitation not signed by the disputant");
  }
}

// The disputant's record of a dispute as this node's copy: checked against this node's task.
void Exchange::importDispute(const disputeMsg& m, const json& record) {
  const std::string task_id = text(record, "task_id");
  if (text(record, "disputant") != m.Sender) throw refusal("filed in another DID's name");
  auto t = d_.tasks ? d_.tasks->FindTask(task_id) : std::nullopt;
  if (!t) throw Error("task not held here");
  if (m.Sender != t->Claimant && m.Sender != t->Publisher) {
    throw refusal("only task parties can file a dispute");
  }
  const std::string respondent = m.Sender == t->Publisher ? t->Claimant : t->Publisher;
  if (text(record, "respondent") != respondent) throw refusal("respondent is not the other party");
  try {
    (void)d_.store->GetDispute(m.DisputeID);
    return;  // already held
  } catch (const std::exception&) {
  }
  if (d_.accounts) {
    d_.accounts->EnsurePeer(t->Publisher);
    d_.accounts->EnsurePeer(t->Claimant);
  }
  try {
    d_.store->FileDispute(task_id, m.Sender, text(record, "reason"), m.DisputeID,
                          text(record, "filed_at"));
  } catch (const Error& e) {
    if (Is(e, ErrDisputeOpen)) throw refusal(e.what());
    throw;
  }
  log::Linef("[disputes] holding dispute {} of task {} filed by {}", Prefix(m.DisputeID, 8),
             Prefix(task_id, 8), Prefix(m.Sender, 16));
}

// This node accepts a checked invitation: it seats itself (its own deposit) and tells the others.
void Exchange::accept(const disputeMsg& inv) {
  d_.store->AddPanelMember(inv.DisputeID, d_.self);
  log::Linef("[arb-panel] accepted the seat on dispute {}", Prefix(inv.DisputeID, 8));
  const std::string data = Announce("accept", inv.DisputeID, json{{"invitation", Encode(inv)}});
  if (!data.empty()) keepAccept(DecodeDisputeMsg(data), data);
}

// The operator's setting decides: a seat locks a deposit and a vote not revealed is slashed,
// so unless it said "auto" (and within a few open seats) the operator is asked first.
void Exchange::answerInvitation(const disputeMsg& inv) {
  const std::string mode = d_.store->InvitationMode();
  if (mode == kInvitationsOff) throw refusal("invitations are off on this node");
  if (mode == kInvitationsAuto && d_.store->OpenSeats(d_.self) < kMaxAutoSeats) return accept(inv);
  d_.store->RecordInvitation(inv.DisputeID, inv.Sender, Encode(inv));
  log::Linef(
      "[arb-panel] invited to the panel of dispute {} by {}: `velk dispute join {}` takes the "
      "seat ({} deposit)",
      Prefix(inv.DisputeID, 8), Prefix(inv.Sender, 16), Prefix(inv.DisputeID, 8),
      kArbitratorDeposit);
}

bool Exchange::JoinInvited(const std::string& dispute_id) {
  auto kept = d_.store->FindInvitation(dispute_id);
  if (!kept) return false;
  disputeMsg inv = DecodeDisputeMsg(kept->Message);
  checkInvitation(inv, d_.self);
  accept(inv);
  d_.store->DropInvitation(dispute_id);
  return true;
}

void Exchange::Seated(const std::string& dispute_id) {
  const std::string data = Announce("seat", dispute_id, json::object());
  if (!data.empty()) keepAccept(DecodeDisputeMsg(data), data);
}

// Another node's seat on a dispute held here, with its own deposit on its own node: checked as
// this node's store checks a seat, with a refusal for good where no later message can mend it.
void Exchange::seatRemote(const disputeMsg& m, const Dispute& d, bool invited) {
  if (m.Sender == d.Disputant || m.Sender == d.Respondent) throw refusal(ErrPartySeat);
  if (IsEndState(d.State) || (d.State != "filed" && d.State != "paneled")) {
    throw refusal(fmt::format("dispute not in filing/paneling state: {}", d.State));
  }
  for (const auto& s : d_.store->GetPanelMembers(m.DisputeID)) {
    if (s.Arbitrator == m.Sender) throw refusal("already seated");
  }
  // Without the disputant's invitation nobody has chosen this arbitrator: it must be one this
  // node itself finds eligible, or any key could sit on any panel.
  if (!invited) {
    Eligibility e = d_.store->CheckArbitratorEligibility(m.Sender, m.DisputeID);
    if (!e.Eligible) throw refusal(fmt::format("not eligible to arbitrate: {}", e.Reason));
  }
  if (d.State == "paneled") throw refusal(ErrPanelFull);
  if (d_.accounts) d_.accounts->EnsurePeer(m.Sender);
  d_.store->AddPanelMember(m.DisputeID, m.Sender);
  keepAccept(m, Encode(m));
}

bool Exchange::seated(const std::string& dispute_id, const std::string& did) {
  for (const auto& s : d_.store->GetPanelMembers(dispute_id)) {
    if (s.Arbitrator == did) return true;
  }
  return false;
}

// The moves that end a dispute, each checked against this node's own records before its store
// repeats it: an appeal comes from a party, an appeal is settled and a split imposed by a seat
// of the panel, the task's arbitration comes from its publisher and must match this node's own
// tally. Each applies once: the store refuses a second appeal, settlement or split.
void Exchange::applyClosing(const disputeMsg& m, const Dispute& d) {
  const json& b = m.Body;
  const bool ended = IsEndState(d.State);
  if (m.Type == "appeal") {
    if (m.Sender != d.Disputant && m.Sender != d.Respondent) {
      throw refusal("only dispute parties can appeal");
    }
    const std::string aid = text(b, "appeal_id");
    if (aid.size() != 36) throw refusal("appeal without its id");
    if (ended || d.State == "appealed") {
      throw refusal(fmt::format("dispute must be in appeal_window state, got {}", d.State));
    }
    // Before this node's own verdict it waits (the store refuses it for now).
    (void)d_.store->FileAppeal(m.DisputeID, m.Sender, text(b, "reason"),
                               text(b, "new_evidence_ref"), aid);
  } else if (m.Type == "appeal_settle") {
    if (!seated(m.DisputeID, m.Sender)) throw refusal("only a seat of the panel settles an appeal");
    const std::string outcome = text(b, "outcome");
    if (outcome != "upheld" && outcome != "overturned") {
      throw refusal(fmt::format("invalid appeal outcome: {}", outcome));
    }
    Appeal a = d_.store->GetAppeal(text(b, "appeal_id"));  // not held yet: waits
    if (a.DisputeID != m.DisputeID) throw refusal("appeal of another dispute");
    if (a.State == "final") throw refusal("appeal already finalized");
    (void)d_.store->SettleAppeal(a.AppealID, outcome, m.Sender);
  } else if (m.Type == "split") {
    if (!seated(m.DisputeID, m.Sender)) throw refusal("only a seat of the panel imposes a split");
    auto r = b.find("split_ratio");
    if (r == b.end() || !r->is_number()) throw refusal("split without its ratio");
    if (ended || d.State == "appeal_window" || d.State == "appealed") {
      throw refusal(fmt::format("dispute already settled: {}", d.State));
    }
    (void)d_.store->SettleSplitVerdict(m.DisputeID, r->get<double>());
  } else {
    auto t = d_.tasks ? d_.tasks->FindTask(d.TaskID) : std::nullopt;
    if (!t) throw Error("task not held here");
    if (m.Sender != t->Publisher) throw refusal("only the task publisher may arbitrate");
    const std::string verdict = text(b, "verdict");
    auto r = b.find("split_ratio");
    const double ratio = r != b.end() && r->is_number() ? r->get<double>() : 0.0;
    if (ended) throw refusal(fmt::format("dispute already ended: {}", d.State));
    try {
      (void)d_.store->ArbitrateByTally(m.DisputeID, verdict, ratio);
    } catch (const Error& e) {
      // A verdict other than this node's own tally never applies; before the tally it waits.
      if (Is(e, ErrNoTally)) throw;
      throw refusal(e.what());
    }
  }
}

Applied Exchange::apply(const disputeMsg& m, bool first_sight, bool forward_applied) {
  const json& b = m.Body;
  bool forward_it = true;
  try {
    if (m.Sender == d_.self) throw refusal("a message in this node's own name");
    if (m.Type == "filed") {
      importDispute(m, b);
    } else if (m.Type == "invite") {
      forward_it = false;  // for the invited node alone
      if (text(b, "arbitrator") != d_.self) throw refusal("invitation for another node");
      checkInvitation(m, d_.self);
      importDispute(m, b.value("dispute", json::object()));
      Dispute d = d_.store->GetDispute(m.DisputeID);
      if (d_.self == d.Disputant || d_.self == d.Respondent) throw refusal(ErrPartySeat);
      for (const auto& s : d_.store->GetPanelMembers(m.DisputeID)) {
        if (s.Arbitrator == d_.self) throw refusal("already seated");
      }
      answerInvitation(m);
    } else {
      Dispute d;
      try {
        d = d_.store->GetDispute(m.DisputeID);
      } catch (const std::exception&) {
        throw Error("dispute not held here");
      }
      if (m.Type == "accept") {
        disputeMsg inv = DecodeDisputeMsg(text(b, "invitation"));
        if (inv.DisputeID != m.DisputeID) throw refusal("invitation of another dispute");
        checkInvitation(inv, m.Sender);
        seatRemote(m, d, true);
      } else if (m.Type == "seat") {
        if (!b.empty()) throw refusal("a seat names nothing but its signer");
        seatRemote(m, d, false);
      } else if (m.Type == "evidence") {
        if (m.Sender != d.Disputant && m.Sender != d.Respondent) {
          throw refusal("only dispute parties can submit evidence");
        }
        const int64_t seq = b.value("sequence", json()).is_number_integer()
                                ? b["sequence"].get<int64_t>()
                                : int64_t{0};
        (void)d_.store->SubmitEvidence(m.DisputeID, m.Sender, text(b, "role"), seq,
                                       text(b, "package_json"));
      } else if (m.Type == "commit" || m.Type == "reveal") {
        bool seated = false;
        for (const auto& s : d_.store->GetPanelMembers(m.DisputeID)) {
          if (s.Arbitrator != m.Sender) continue;
          seated = true;
          if (m.Type == "commit" && !s.CommitHash.empty()) throw refusal("already committed");
          if (m.Type == "reveal" && !s.VerdictType.empty()) {
            throw refusal("verdict already revealed");
          }
          if (m.Type == "reveal" && !s.CommitHash.empty() &&
              !VerifyVerdictCommit(text(b, "verdict_type"), text(b, "reasoning_hash"),
                                   text(b, "nonce"), s.CommitHash)) {
            throw refusal("commit-reveal verification failed");
          }
        }
        if (!seated) throw Error("arbitrator not on panel");
        if (m.Type == "commit") {
          d_.store->CommitVerdict(m.DisputeID, m.Sender, text(b, "commit_hash"));
        } else {
          d_.store->RevealVerdict(m.DisputeID, m.Sender, text(b, "verdict_type"),
                                  text(b, "reasoning_hash"), text(b, "nonce"));
          (void)d_.store->SettleWhenAllRevealed(m.DisputeID);
        }
      } else if (m.Type == "appeal" || m.Type == "appeal_settle" || m.Type == "split" ||
                 m.Type == "arbitrate") {
        applyClosing(m, d);
      } else {
        throw refusal("unknown message type");
      }
    }
  } catch (const refusal& e) {
    markSeen(m);
    return refuse(m, e.what());
  } catch (const std::exception& e) {
    // Not yet usable here (its record, seat or state is still on its way): kept for later.
    {
      std::lock_guard lk(mu_);
      if (first_sight) {
        log::Linef("[disputes] keeping {} for dispute {} from {}: {}", m.Type,
                   Prefix(m.DisputeID, 8), Prefix(m.Sender, 16), e.what());
      }
      if (pending_.size() < kMaxPending) {
        pending_.push_back({m, 0, forward_applied});
        return Applied::kPending;
      }
    }
    markSeen(m);
    return refuse(m, e.what());
  }
  markSeen(m);
  log::Linef("[disputes] applied {} for dispute {} from {}", m.Type, Prefix(m.DisputeID, 8),
             Prefix(m.Sender, 16));
  // An invitation is for this node alone: it is neither passed on nor handed to a sync.
  if (!forward_it) return Applied::kApplied;
  const std::string data = Encode(m);
  keep(m, data);
  if (forward_applied) forward(m, data);
  return Applied::kApplied;
}

}  // namespace velk::disputes
