#include "internal/triggers/dispatcher.h"

#include "internal/triggers/text.h"

namespace velk::triggers {

std::string SanitizeBody(const std::string& text, int max) {
  std::string v = ValidUTF8(text);
  std::string out;
  out.reserve(v.size());
  int ticks = 0;
  auto flush_ticks = [&] {
    for (; ticks > 0; ticks--) out += '`';
  };
  for (unsigned char c : v) {
    if (c == '`') {
      if (++ticks == 3) {
        out += "ʼʼʼ";
        ticks = 0;
      }
      continue;
    }
    flush_ticks();
    if (c == '\n' || c == '\t' || (c >= 32 && c != 127)) {
      out += static_cast<char>(c);  // bytes of multi-byte characters are all >= 0x80
    } else {
      out += "·";
    }
  }
  flush_ticks();
  size_t limit = max <= 0 ? 500 : static_cast<size_t>(max);
  if (out.size() <= limit) return out;
  return std::string(CutUTF8(out, limit - 1)) + "…";
}

std::string CutReason(const std::string& s) {
  std::string v = ValidUTF8(s);
  if (v.size() <= 200) return v;
  return std::string(CutUTF8(v, 199)) + "…";
}

std::string ActionHint(const std::string& c) {
  if (c == "dm.received" || c == "dm.received.unknown") return "reply DM";
  if (c == "task.created" || c == "task.invitation" || c == "task.matched_adp" ||
      c == "collab.opportunity" || c == "task.collab.opened") {
    return "review task";
  }
  if (c == "bb.invitation" || c == "room.invitation") return "join room";
  if (c == "bb.seat.opened" || c == "bb.seat.assigned_self") return "claim seat";
  if (c == "bb.vote.requested") return "cast vote";
  if (c == "task.collab.settlement" || c == "bb.deliberation.completed") return "review settlement";
  return "review";
}

Dispatcher::Dispatcher(std::string binding, std::shared_ptr<Connector> conn,
                       std::shared_ptr<Policy> policy, std::shared_ptr<HistoryRecorder> history,
                       std::shared_ptr<DeliverySink> sink, std::string target_did,
                       std::string session_id)
    : binding_(std::move(binding)),
      conn_(std::move(conn)),
      policy_(std::move(policy)),
      history_(std::move(history)),
      sink_(std::move(sink)),
      target_did_(std::move(target_did)),
      session_id_(std::move(session_id)) {}

void Dispatcher::SetSessionID(std::string id) {
  std::lock_guard lock(mu_);
  session_id_ = std::move(id);
}

std::string Dispatcher::SessionID() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

void Dispatcher::record(const WatchEvent& e, const std::string& layer, const std::string& outcome,
                        double score, const std::string& reason, std::chrono::nanoseconds latency) {
  if (!history_) return;
  try {
    history_->RecordWakeup(e, layer, outcome, binding_, score, reason, latency);
  } catch (const std::exception&) {
    // history is best effort: a full disk must not stop a wake-up
  }
}

WakeupPayload Dispatcher::BuildPayload(const WatchEvent& e) const {
  Capabilities caps = conn_->Caps();
  std::string snippet = e.Snippet;
  auto local = e.Raw.find("local_only");
  if (local != e.Raw.end() && local->second == "1" && !conn_->Local()) {
    snippet = kEncryptedDMSnippet;
  }
  WakeupPayload p{.IdempotencyKey = e.Key,
                  .EventClass = e.Class,
                  .Title = SanitizeBody(e.Title, 120),
                  .Body = SanitizeBody(snippet, caps.MaxBodyChars),
                  .ActionHint = ActionHint(e.Class)};
  if (caps.SupportsRichLink && !e.TaskID.empty()) p.DeepLink = "velk://tasks/" + e.TaskID;
  for (const auto& t : e.Tags) p.Tags.push_back(ValidUTF8(t));
  p.TargetDID = target_did_;
  p.SessionID = SessionID();
  p.TaskID = ValidUTF8(e.TaskID);
  p.PeerDID = ValidUTF8(e.PeerDID);
  p.SentAt = Clock::now();
  return p;
}

WakeupResult Dispatcher::deliver(Deadline d, const WakeupPayload& p, const WatchEvent& e,
                                 double score) {
  auto start = std::chrono::steady_clock::now();
  WakeupResult res;
  try {
    res = conn_->Wake(d, p);
  } catch (const std::exception& err) {
    record(e, "dispatch", "dispatch_failed", score, CutReason(err.what()),
           std::chrono::steady_clock::now() - start);
    throw;
  }
  auto latency = std::chrono::steady_clock::now() - start;
  if (!res.Accepted) {
    // A runtime that says it did not take the wake-up has not been woken: the next event of
    // the same key or target may try again.
    std::string why =
        res.BackendMsg.empty() ? "runtime did not accept the wake-up" : res.BackendMsg;
    record(e, "dispatch", "dispatch_failed", score, CutReason(why), latency);
    throw Error(ErrBackendUnreachable, std::string(ErrBackendUnreachable.text) +
                                           ": wake-up not accepted: " + CutReason(why));
  }
  record(e, "dispatch", "dispatched", score, res.BackendMsg, latency);
  if (sink_) {
    try {
      sink_->Delivered(binding_);
    } catch (const std::exception&) {
    }
  }
  return res;
}

Decision Dispatcher::Process(Deadline d, const WatchEvent& e, const Relevance& r) {
  Decision dec = policy_->Decide(e, r);
  if (dec.Act != Action::kWake) {
    record(e, "noted", dec.Outcome, dec.Score, dec.Reason, std::chrono::nanoseconds(0));
    if (dec.Act == Action::kDigest && sink_) {
      try {
        sink_->Queue(binding_, BuildPayload(e));
      } catch (const std::exception&) {
      }
    }
    return dec;
  }
  record(e, "wake", "wake_decided", dec.Score, dec.Reason, std::chrono::nanoseconds(0));
  WakeupPayload p = BuildPayload(e);
  deliver(d, p, e, dec.Score);
  policy_->CommitCooldown(e);
  try {
    policy_->CommitDedup(e);
  } catch (const std::exception&) {
  }
  return dec;
}

void Dispatcher::Send(Deadline d, const WakeupPayload& p, const WatchEvent& for_history) {
  deliver(d, p, for_history, 0);
}

}  // namespace velk::triggers
