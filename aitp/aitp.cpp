#include "aitp/aitp.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "internal/base/log.h"

namespace velk::aitp {
namespace {

const std::map<AssocState, std::vector<AssocState>>& Transitions() {
  using S = AssocState;
  static const std::map<S, std::vector<S>> kTable = {
      {S::kClosed, {S::kListen, S::kInitSent}},
      {S::kListen, {S::kInitRecv, S::kClosed}},
      {S::kInitSent, {S::kOpen, S::kClosed}},
      {S::kInitRecv, {S::kOpen, S::kClosed}},
      {S::kOpen, {S::kHalfClosed, S::kDraining, S::kClosed}},
      {S::kHalfClosed, {S::kDraining, S::kClosed}},
      {S::kDraining, {S::kClosed}},
  };
  return kTable;
}

NowFn OrSteady(NowFn f) {
  if (f) return f;
  return [] { return Clock::now(); };
}

RandFn OrSeeded(RandFn f) {
  if (f) return f;
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [gen, mu] {
    std::lock_guard lock(*mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*gen);
  };
}

Segment TimeoutSegment(uint32_t req_id) {
  Segment s;
  s.Type = SegType::kResponse;
  s.Status = StatusCode::kTimeout;
  s.ReqID = req_id;
  return s;
}

}  // namespace

std::string String(AssocState s) {
  static const char* const kNames[] = {"CLOSED", "LISTEN",      "INIT_SENT", "INIT_RECV",
                                       "OPEN",   "HALF_CLOSED", "DRAINING"};
  auto v = static_cast<size_t>(s);
  if (v < std::size(kNames)) return kNames[v];
  return fmt::format("STATE({})", v);
}

std::string String(CBState s) {
  static const char* const kNames[] = {"CB_CLOSED", "CB_OPEN", "CB_HALF_OPEN"};
  auto v = static_cast<size_t>(s);
  if (v < std::size(kNames)) return kNames[v];
  return fmt::format("CB({})", v);
}

// ---- Association ----

Association::Association(std::string local_uri, std::string remote_uri, NowFn now)
    : LocalURI(std::move(local_uri)),
      RemoteURI(std::move(remote_uri)),
      CreatedAt(now()),
      now_(std::move(now)),
      last_seen_(CreatedAt) {}

void Association::Transition(AssocState to) {
  std::lock_guard lock(mu_);
  auto it = Transitions().find(state_);
  if (it == Transitions().end()) {
    throw Error(ErrInvalidTransition,
                fmt::format("aitp: no transitions from state {}", String(state_)));
  }
  for (AssocState s : it->second) {
    if (s == to) {
      state_ = to;
      last_seen_ = now_();
      return;
    }
  }
  throw Error(ErrInvalidTransition,
              fmt::format("aitp: invalid transition {} → {}", String(state_), String(to)));
}

AssocState Association::GetState() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Association::ForceState(AssocState to) {
  std::lock_guard lock(mu_);
  state_ = to;
  last_seen_ = now_();
}

bool Association::Reopen() {
  std::lock_guard lock(mu_);
  if (state_ != AssocState::kClosed) return false;
  state_ = AssocState::kOpen;
  last_seen_ = now_();
  send_window_ = kDefaultWindow;
  inflight_ = 0;
  cb_state_ = CBState::kClosed;
  cb_fail_count_ = 0;
  cb_probing_ = false;
  return true;
}

bool Association::AllowLocked(TimePoint now) {
  switch (cb_state_) {
    case CBState::kClosed:
      return true;
    case CBState::kOpen:
      if (now - cb_last_fail_ < kCBResetAfter) return false;
      cb_state_ = CBState::kHalfOpen;
      cb_probing_ = true;
      return true;
    case CBState::kHalfOpen:
      if (cb_probing_) return false;
      cb_probing_ = true;
      return true;
  }
  return false;
}

bool Association::CanSend() {
  std::lock_guard lock(mu_);
  return state_ == AssocState::kOpen && inflight_ < send_window_ && AllowLocked(now_());
}

bool Association::AcquireSend() {
  std::lock_guard lock(mu_);
  if (state_ != AssocState::kOpen || inflight_ >= send_window_ || !AllowLocked(now_())) {
    return false;
  }
  inflight_++;
  return true;
}

void Association::ReleaseSend(bool success) {
  std::lock_guard lock(mu_);
  if (inflight_ > 0) inflight_--;
  if (success) {
    cb_fail_count_ = 0;
    cb_state_ = CBState::kClosed;
    cb_probing_ = false;
    return;
  }
  cb_fail_count_++;
  cb_last_fail_ = now_();
  if (cb_state_ == CBState::kHalfOpen ||
      (cb_state_ == CBState::kClosed && cb_fail_count_ >= kCBThreshold)) {
    cb_state_ = CBState::kOpen;
  }
}

void Association::SetSendWindow(uint16_t w) {
  std::lock_guard lock(mu_);
  if (w != 0) send_window_ = w;
}
uint16_t Association::GetSendWindow() const {
  std::lock_guard lock(mu_);
  return send_window_;
}
uint16_t Association::RecvWindow() const {
  std::lock_guard lock(mu_);
  return recv_window_;
}
int Association::Inflight() const {
  std::lock_guard lock(mu_);
  return inflight_;
}
CBState Association::GetCBState() const {
  std::lock_guard lock(mu_);
  return cb_state_;
}
int Association::CBFailCount() const {
  std::lock_guard lock(mu_);
  return cb_fail_count_;
}
void Association::Touch() {
  std::lock_guard lock(mu_);
  last_seen_ = now_();
}
TimePoint Association::LastSeen() const {
  std::lock_guard lock(mu_);
  return last_seen_;
}

// ---- Reliability ----

Reliability::Reliability(SendFn send, NowFn now, RandFn rand, ReliabilityOptions opts)
    : send_(std::move(send)),
      now_(OrSteady(std::move(now))),
      rand_(OrSeeded(std::move(rand))),
      opts_(opts) {}

std::chrono::nanoseconds Reliability::Delay(int pass) const {
  double d = std::chrono::duration<double, std::nano>(opts_.InitialTimeout).count() *
             std::pow(opts_.BackoffFactor, pass);
  d += 0.1 * d * (2 * rand_() - 1);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

void Reliability::Track(const Segment& seg, const std::string& to,
                        std::optional<TimePoint> deadline, Deliver deliver) {
  TimePoint now = now_();
  Pending p{seg, to, now, now + Delay(0), 0, deadline, std::move(deliver)};
  Deliver replaced;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = pending_.try_emplace(seg.ReqID);
    if (!fresh) replaced = std::move(it->second.Done);
    it->second = std::move(p);
  }
  // A request that loses its slot to a newer one of the same ID still gets an end.
  if (replaced) replaced(Outcome{std::nullopt, Error(ErrCanceled)});
}

bool Reliability::Resolve(uint32_t req_id, std::optional<Segment> seg) {
  Deliver done;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(req_id);
    if (it == pending_.end()) return false;
    done = std::move(it->second.Done);
    pending_.erase(it);
  }
  if (done) done(Outcome{std::move(seg), std::nullopt});
  return true;
}

bool Reliability::ResolveFrom(const std::string& from, const Segment& seg) {
  Deliver done;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(seg.ReqID);
    if (it == pending_.end() || it->second.To != from) return false;
    done = std::move(it->second.Done);
    pending_.erase(it);
  }
  if (done) done(Outcome{seg, std::nullopt});
  return true;
}

bool Reliability::Fail(uint32_t req_id, velk::Error err) {
  Deliver done;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(req_id);
    if (it == pending_.end()) return false;
    done = std::move(it->second.Done);
    pending_.erase(it);
  }
  if (done) done(Outcome{std::nullopt, std::move(err)});
  return true;
}

bool Reliability::Forget(uint32_t req_id) {
  std::lock_guard lock(mu_);
  return pending_.erase(req_id) > 0;
}

size_t Reliability::SweepLocked(TimePoint now) {
  size_t removed = 0;
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second > opts_.SeenTTL) {
      it = seen_.erase(it);
      removed++;
    } else {
      ++it;
    }
  }
  while (!seenOrder_.empty() && now - seenOrder_.front().first > opts_.SeenTTL) {
    seenOrder_.pop_front();
  }
  return removed;
}

size_t Reliability::SweepOldestLocked(TimePoint now) {
  size_t removed = 0;
  while (!seenOrder_.empty() && now - seenOrder_.front().first > opts_.SeenTTL) {
    auto it = seen_.find(seenOrder_.front().second);
    if (it != seen_.end() && it->second == seenOrder_.front().first) {
      seen_.erase(it);
      removed++;
    }
    seenOrder_.pop_front();
  }
  // A clock that went back leaves the order unsorted; the walk then finds what is left.
  if (seen_.size() > opts_.MaxSeen && !seenOrder_.empty() && seenOrder_.front().first > now) {
    removed += SweepLocked(now);
  }
  return removed;
}

bool Reliability::IsDuplicate(const std::string& sender, uint32_t req_id) {
  TimePoint now = now_();
  std::lock_guard lock(mu_);
  auto [it, fresh] = seen_.try_emplace(SeenKey{sender, req_id}, now);
  if (!fresh) {
    // An entry past its TTL that no sweep has removed yet no longer counts.
    if (now - it->second <= opts_.SeenTTL) return true;
    it->second = now;
    seenOrder_.emplace_back(now, it->first);
    return false;
  }
  seenOrder_.emplace_back(now, it->first);
  if (seen_.size() > opts_.MaxSeen) SweepOldestLocked(now);
  return false;
}

size_t Reliability::Sweep() {
  TimePoint now = now_();
  std::lock_guard lock(mu_);
  return SweepLocked(now);
}

size_t Reliability::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t Reliability::SeenCount() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void Reliability::CancelAll() {
  std::map<uint32_t, Pending> all;
  {
    std::lock_guard lock(mu_);
    all.swap(pending_);
  }
  for (auto& [id, p] : all) {
    if (p.Done) p.Done(Outcome{std::nullopt, Error(ErrClosed)});
  }
}

void Reliability::Tick() {
  TimePoint now = now_();
  std::vector<std::pair<Segment, std::string>> resend;
  std::vector<std::pair<Deliver, Outcome>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      Pending& p = it->second;
      if (p.Deadline && now >= *p.Deadline) {
        ended.emplace_back(std::move(p.Done), Outcome{std::nullopt, Error(ErrDeadline)});
        it = pending_.erase(it);
        continue;
      }
      if (p.Next > now) {
        ++it;
        continue;
      }
      if (p.Pass < opts_.MaxRetries) {
        p.Pass++;
        p.Next = now + Delay(p.Pass);
        resend.emplace_back(p.Seg, p.To);
        ++it;
        continue;
      }
      ended.emplace_back(std::move(p.Done), Outcome{TimeoutSegment(p.Seg.ReqID), std::nullopt});
      it = pending_.erase(it);
    }
  }
  for (auto& [seg, to] : resend) {
    try {
      send_(seg, to);
    } catch (const std::exception&) {
      // The next pass or the time-out follows.
    }
  }
  for (auto& [done, outcome] : ended) {
    if (done) done(std::move(outcome));
  }
}

// ---- Module ----

Module::Module(std::string local_uri, AIPSender* sender, ModuleOptions opts)
    : local_uri_(std::move(local_uri)),
      sender_(sender),
      now_(OrSteady(opts.Now)),
      opts_(opts),
      reliability_([this](const Segment& s, const std::string& to) { SendSegment(s, to); }, now_,
                   opts.Rand, opts.Reliability) {}

Module::~Module() { Close(); }

void Module::Handle(const std::string& method, MethodHandler h) {
  std::unique_lock lock(handler_mu_);
  handlers_[method] = std::move(h);
}

void Module::SetSignatureVerifier(SignatureVerifier v) { sig_verifier_ = std::move(v); }

std::shared_ptr<Association> Module::GetAssociation(const std::string& remote) const {
  std::shared_lock lock(assoc_mu_);
  auto it = assocs_.find(remote);
  return it == assocs_.end() ? nullptr : it->second;
}

size_t Module::AssociationCount() const {
  std::shared_lock lock(assoc_mu_);
  return assocs_.size();
}

std::shared_ptr<Association> Module::Assoc(const std::string& remote) {
  if (auto a = GetAssociation(remote)) return a;
  std::unique_lock lock(assoc_mu_);
  if (auto it = assocs_.find(remote); it != assocs_.end()) return it->second;
  if (assocs_.size() >= opts_.MaxAssociations) {
    // Make room: drop the least recently seen association that has nothing in flight.
    auto victim = assocs_.end();
    for (auto it = assocs_.begin(); it != assocs_.end(); ++it) {
      if (it->second->Inflight() != 0) continue;
      if (victim == assocs_.end() || it->second->LastSeen() < victim->second->LastSeen()) {
        victim = it;
      }
    }
    if (victim == assocs_.end()) {
      throw Error(fmt::format("aitp: association table full ({})", assocs_.size()));
    }
    assocs_.erase(victim);
  }
  auto a = std::make_shared<Association>(local_uri_, remote, now_);
  a->Transition(AssocState::kInitSent);
  a->Transition(AssocState::kOpen);
  assocs_.emplace(remote, a);
  return a;
}

void Module::ExpireAssociations() {
  TimePoint now = now_();
  std::unique_lock lock(assoc_mu_);
  for (auto it = assocs_.begin(); it != assocs_.end();) {
    const auto& a = it->second;
    if (a->Inflight() == 0 && now - a->LastSeen() > opts_.AssociationIdle) {
      it = assocs_.erase(it);
    } else {
      ++it;
    }
  }
}

void Module::SendSegment(const Segment& s, const std::string& to) {
  if (sender_ == nullptr) throw Error("aitp: no AIP sender configured");
  std::string bytes;
  try {
    bytes = Marshal(s);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "aitp: marshal segment: ");
  }
  sender_->SendRaw(local_uri_, to, aip::Protocol::kAITP, std::move(bytes));
}

void Module::SendResponse(const std::string& to, uint32_t req_id, StatusCode status,
                          std::string body) {
  Segment s;
  s.Type = SegType::kResponse;
  s.Status = status;
  s.Flags = kFlagACK;
  s.ReqID = req_id;
  s.Body = std::move(body);
  s.Window = Assoc(to)->RecvWindow();
  SendSegment(s, to);
}

static std::string DumpParams(const nlohmann::json& params) {
  try {
    return params.dump();
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "aitp: marshal params: ");
  }
}

uint32_t Module::Call(const std::string& to, const std::string& method,
                      const nlohmann::json& params, CallOptions opts, CallDone done) {
  std::string body = DumpParams(params);
  auto assoc = Assoc(to);
  if (assoc->GetState() == AssocState::kClosed) {
    // The peer reset us; offer to open again so that a later call can pass.
    Segment init;
    init.Type = SegType::kControl;
    init.Flags = kFlagINIT;
    init.Window = assoc->RecvWindow();
    try {
      SendSegment(init, to);
    } catch (const std::exception&) {
    }
  }
  if (!assoc->AcquireSend()) {
    throw Error(
        ErrCannotSend,
        fmt::format("aitp: cannot send to {} (window full or circuit breaker tripped)", to));
  }
  uint32_t id = next_req_id_.fetch_add(1) + 1;
  Segment s;
  s.Type = SegType::kRequest;
  s.ReqID = id;
  s.Method = method;
  s.Body = std::move(body);
  s.Window = assoc->RecvWindow();
  if (opts.Deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*opts.Deadline - now_());
    if (left.count() > 0) {
      auto ms = static_cast<uint32_t>(std::min<int64_t>(left.count(), UINT32_MAX));
      std::string data(4, '\0');
      for (int i = 0; i < 4; i++) data[i] = static_cast<char>(ms >> (24 - 8 * i));
      s.Options.push_back(Option{kOptTimeout, data});
    }
  }
  reliability_.Track(s, to, opts.Deadline, [assoc, done = std::move(done), id](Outcome o) {
    if (o.Err) {
      assoc->ReleaseSend(false);
      done(CallResult{std::nullopt, std::move(o.Err)});
      return;
    }
    if (!o.Seg) {
      assoc->ReleaseSend(false);
      done(CallResult{std::nullopt, Error(fmt::format("aitp: nil response for request {}", id))});
      return;
    }
    assoc->ReleaseSend(IsSuccess(o.Seg->Status));
    done(CallResult{Response{o.Seg->ReqID, o.Seg->Status, std::move(o.Seg->Body), ""},
                    std::nullopt});
  });
  try {
    SendSegment(s, to);
  } catch (const std::exception& e) {
    if (reliability_.Forget(id)) assoc->ReleaseSend(false);
    throw Error::Wrapf(e, "aitp: send: ");
  }
  return id;
}

bool Module::Cancel(uint32_t req_id) { return reliability_.Fail(req_id, Error(ErrCanceled)); }

void Module::FireAndForget(const std::string& to, const std::string& method,
                           const nlohmann::json& params) {
  Segment s;
  s.Type = SegType::kRequest;
  s.Flags = kFlagNOACK;
  s.Method = method;
  s.Body = DumpParams(params);
  s.ReqID = next_req_id_.fetch_add(1) + 1;
  s.Window = Association::kDefaultWindow;
  SendSegment(s, to);
}

void Module::HandleSegment(const std::string& from, std::string_view data, bool proven) {
  Segment s = Unmarshal(data);
  if (Has(s.Flags, kFlagSIGNED)) {
    const Option* sig = nullptr;
    for (const auto& o : s.Options) {
      if (o.Type == kOptSignature) {
        sig = &o;
        break;
      }
    }
    if (sig == nullptr) throw Error("aitp: SIGNED flag set but no signature option present");
    if (!sig_verifier_) {
      throw Error("aitp: SIGNED segment received but no signature verifier configured");
    }
    try {
      sig_verifier_(from, sig->Data, data);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "aitp: signature verification failed: ");
    }
    proven = true;
  }
  // A sender that nobody vouched for may ask, but may not end others' calls or associations.
  if (!proven && (s.Type == SegType::kResponse || s.Type == SegType::kControl)) {
    throw Error(ErrUnproven, fmt::format("aitp: {} segment from unproven source {} refused",
                                         String(s.Type), from));
  }
  auto assoc = Assoc(from);
  assoc->Touch();
  if (proven && s.Window != 0) assoc->SetSendWindow(s.Window);
  switch (s.Type) {
    case SegType::kRequest:
      return HandleRequest(from, s);
    case SegType::kResponse:
      reliability_.ResolveFrom(from, s);
      return;
    case SegType::kStream:
      return;
    case SegType::kControl:
      return HandleControl(from, s, *assoc);
  }
  throw Error(fmt::format("aitp: unknown segment type {}", static_cast<int>(s.Type)));
}

void Module::HandleRequest(const std::string& from, const Segment& s) {
  if (reliability_.IsDuplicate(from, s.ReqID)) return;
  bool noack = Has(s.Flags, kFlagNOACK);
  MethodHandler h;
  {
    std::shared_lock lock(handler_mu_);
    auto it = handlers_.find(s.Method);
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) {
    if (!noack) SendResponse(from, s.ReqID, StatusCode::kNotFound, "");
    return;
  }
  Request req{s.ReqID, s.Method, s.Body, std::chrono::milliseconds(0), from, local_uri_, {}};
  for (const auto& o : s.Options) {
    if (o.Type != kOptTimeout || o.Data.size() < 4) continue;
    uint32_t ms = 0;
    for (int i = 0; i < 4; i++) ms = ms << 8 | static_cast<uint8_t>(o.Data[i]);
    req.Deadline = now_() + std::chrono::milliseconds(ms);
    break;
  }
  StatusCode status = StatusCode::kOK;
  std::string body;
  try {
    if (auto resp = h(req)) {
      status = resp->Status;
      body = std::move(resp->Result);
    }
  } catch (const std::exception& e) {
    status = StatusCode::kInternalError;
    body = e.what();
  }
  if (!noack) SendResponse(from, s.ReqID, status, std::move(body));
}

void Module::HandleControl(const std::string& from, const Segment& s, Association& a) {
  bool init = Has(s.Flags, kFlagINIT);
  if (init && Has(s.Flags, kFlagACK)) {
    // The answer to our INIT: opens a reset association; on an open one there is nothing to do.
    if (a.Reopen() || a.GetState() == AssocState::kOpen) return;
    a.Transition(AssocState::kOpen);
    return;
  }
  if (init) {
    if (!a.Reopen()) {
      try {
        a.Transition(AssocState::kInitRecv);
      } catch (const Error&) {
        if (a.GetState() != AssocState::kOpen) throw;
      }
      if (a.GetState() == AssocState::kInitRecv) a.Transition(AssocState::kOpen);
    }
    Segment reply;
    reply.Type = SegType::kControl;
    reply.Flags = kFlagINIT | kFlagACK;
    reply.Window = a.RecvWindow();
    SendSegment(reply, from);
    return;
  }
  if (Has(s.Flags, kFlagFIN)) {
    AssocState st = a.GetState();
    if (st == AssocState::kOpen) a.Transition(AssocState::kHalfClosed);
    if (st == AssocState::kHalfClosed) a.Transition(AssocState::kDraining);
    return;
  }
  if (Has(s.Flags, kFlagRST)) {
    a.ForceState(AssocState::kClosed);
    return;
  }
  throw Error("aitp: invalid CONTROL segment: must have exactly one of INIT, FIN, RST");
}

void Module::Tick() {
  reliability_.Tick();
  reliability_.Sweep();
  ExpireAssociations();
}

void Module::Close() { reliability_.CancelAll(); }

void InitAIPHandlers(aip::Module& aip, Module* aitp, aip::Handler ans, aip::Handler adp) {
  aip.RegisterHandler(aip::Protocol::kAITP, [aitp](const aip::Message& m) {
    if (aitp != nullptr) aitp->HandleSegment(m.Source, m.Payload, !m.Relayed);
  });
  aip.RegisterHandler(aip::Protocol::kANS, [ans](const aip::Message& m) {
    if (ans) ans(m);
  });
  aip.RegisterHandler(aip::Protocol::kADP, [adp](const aip::Message& m) {
    if (adp) adp(m);
  });
  log::Line("[aip] protocol handlers registered (AITP, ANS, ADP)");
}

}  // namespace velk::aitp
