// Package aitp: request/response calls between agent URIs over AIP datagrams of protocol AITP.
// Per remote URI the module keeps an association (a small state machine, a send window and a
// circuit breaker); a reliability layer retransmits requests that get no answer, ends them with a
// TIMEOUT response after its last retry and drops requests it has already seen from the same
// sender. The module does no I/O and owns no tasks: segments come in through HandleSegment,
// segments go out through an AIPSender, and time comes from an injectable clock; whoever runs the
// module calls Tick now and then (every few hundred milliseconds) to drive retransmissions,
// call deadlines and the expiry of idle state.
//
// Thread-safety: Module, Association and Reliability are safe for concurrent use. No lock is held
// while a segment is sent, a method handler runs or a call's completion runs, so each of those
// may call back into the module (an in-memory sender may even deliver the answer before Call
// returns).
#pragma once
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "aip/aip.h"
#include "aitp/segment.h"
#include "internal/base/error.h"

namespace velk::aitp {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using NowFn = std::function<TimePoint()>;
using RandFn = std::function<double()>;  // uniform in [0, 1)

inline const Sentinel ErrInvalidTransition{"aitp: invalid transition"};
inline const Sentinel ErrCannotSend{"aitp: cannot send"};
inline const Sentinel ErrDeadline{"context deadline exceeded"};
inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrClosed{"aitp: module closed"};
inline const Sentinel ErrUnproven{"aitp: segment from unproven source refused"};

enum class AssocState : uint8_t {
  kClosed = 0,
  kListen = 1,
  kInitSent = 2,
  kInitRecv = 3,
  kOpen = 4,
  kHalfClosed = 5,
  kDraining = 6,
};
std::string String(AssocState s);  // "CLOSED", ...; other values "STATE(n)"

enum class CBState : uint8_t { kClosed = 0, kOpen = 1, kHalfOpen = 2 };
std::string String(CBState s);  // "CB_CLOSED", ...; other values "CB(n)"

// One remote URI's state. Every operation takes the association's own mutex.
class Association {
 public:
  static constexpr uint16_t kDefaultWindow = 16;
  static constexpr int kCBThreshold = 5;
  static constexpr std::chrono::seconds kCBResetAfter{30};

  Association(std::string local_uri, std::string remote_uri, NowFn now);

  const std::string LocalURI;
  const std::string RemoteURI;
  const TimePoint CreatedAt;

  // Moves along the transition table; throws ErrInvalidTransition otherwise.
  void Transition(AssocState to);
  AssocState GetState() const;
  // Sets the state without consulting the table (a reset by the peer).
  void ForceState(AssocState to);
  // Brings a CLOSED association back to a fresh OPEN one (window, in-flight count and breaker
  // as new). Returns false, changing nothing, when it was not CLOSED.
  bool Reopen();

  bool CanSend();
  bool AcquireSend();
  void ReleaseSend(bool success);
  void SetSendWindow(uint16_t w);  // 0 leaves it unchanged
  uint16_t GetSendWindow() const;
  uint16_t RecvWindow() const;
  int Inflight() const;
  CBState GetCBState() const;
  int CBFailCount() const;
  void Touch();
  TimePoint LastSeen() const;

 private:
  bool AllowLocked(TimePoint now);

  NowFn now_;
  mutable std::mutex mu_;
  AssocState state_ = AssocState::kClosed;
  TimePoint last_seen_;
  uint16_t send_window_ = kDefaultWindow;
  uint16_t recv_window_ = kDefaultWindow;
  int inflight_ = 0;
  CBState cb_state_ = CBState::kClosed;
  int cb_fail_count_ = 0;
  TimePoint cb_last_fail_{};
  bool cb_probing_ = false;
};

// How a tracked request ended: a segment (the response, or the layer's own TIMEOUT response),
// nothing (Resolve without a segment), or an error (deadline, cancellation, module closed).
struct Outcome {
  std::optional<Segment> Seg;
  std::optional<velk::Error> Err;
};

struct ReliabilityOptions {
  std::chrono::milliseconds InitialTimeout{5000};
  double BackoffFactor = 2.0;
  int MaxRetries = 3;
  size_t MaxSeen = 10000;
  std::chrono::minutes SeenTTL{5};
};

// Retransmission, time-outs and the duplicate filter. Deliveries and resends run outside the lock.
class Reliability {
 public:
  using SendFn = std::function<void(const Segment&, const std::string& to)>;
  using Deliver = std::function<void(Outcome)>;

  Reliability(SendFn send, NowFn now, RandFn rand, ReliabilityOptions opts = {});

  // Starts tracking a request sent to `to` (replacing any request of that ID). `deadline` ends
  // it with ErrDeadline when it passes first.
  void Track(const Segment& seg, const std::string& to, std::optional<TimePoint> deadline,
             Deliver deliver);
  // Ends a pending request with seg (or nothing); false when the ID was not pending.
  bool Resolve(uint32_t req_id, std::optional<Segment> seg);
  // Ends a pending request with a response, only when it came from the request's destination.
  bool ResolveFrom(const std::string& from, const Segment& seg);
  // Ends a pending request with an error; false when the ID was not pending.
  bool Fail(uint32_t req_id, velk::Error err);
  // Stops tracking without delivering anything.
  bool Forget(uint32_t req_id);
  // True when (sender, request ID) was seen within the TTL; otherwise records it.
  bool IsDuplicate(const std::string& sender, uint32_t req_id);
  size_t Sweep();  // removes seen entries older than the TTL; returns how many
  size_t PendingCount() const;
  size_t SeenCount() const;
  // Ends every pending request with ErrClosed.
  void CancelAll();
  // Resends requests whose wait is over, times out those past their last retry, fails those
  // past their deadline.
  void Tick();

 private:
  struct Pending {
    Segment Seg;
    std::string To;
    TimePoint SentAt;
    TimePoint Next;
    int Pass = 0;
    std::optional<TimePoint> Deadline;
    Deliver Done;
  };
  using SeenKey = std::pair<std::string, uint32_t>;

  std::chrono::nanoseconds Delay(int pass) const;
  size_t SweepLocked(TimePoint now);
  size_t SweepOldestLocked(TimePoint now);

  SendFn send_;
  NowFn now_;
  RandFn rand_;
  ReliabilityOptions opts_;
  mutable std::mutex mu_;
  std::map<uint32_t, Pending> pending_;
  std::map<SeenKey, TimePoint> seen_;
  // The keys of seen_ in the order their times were set: the expired ones are a prefix, so that
  // a full table is purged without walking it on every request. An item whose key was removed
  // or set again since is passed over.
  std::deque<std::pair<TimePoint, SeenKey>> seenOrder_;
};

struct Request {
  uint32_t ID = 0;
  std::string Method;
  std::string Params;  // raw JSON
  std::chrono::milliseconds Timeout{0};
  std::string From;
  std::string To;
  // When the requester gave a time-out, the moment the answer stops being useful.
  std::optional<TimePoint> Deadline;
};

struct Response {
  uint32_t ID = 0;
  StatusCode Status = StatusCode::kOK;
  std::string Result;  // raw JSON
  std::string Error;
};

// Returns the answer (nullopt: OK with an empty body) or throws to answer INTERNAL_ERROR.
using MethodHandler = std::function<std::optional<Response>(const Request&)>;
// Throws when the signature does not verify.
using SignatureVerifier =
    std::function<void(const std::string& from, std::string_view sig, std::string_view segment)>;

// A call's end: a response (TIMEOUT included), or an error.
struct CallResult {
  std::optional<Response> Resp;
  std::optional<velk::Error> Err;
};
using CallDone = std::function<void(CallResult)>;

struct CallOptions {
  std::optional<TimePoint> Deadline;
};

class AIPSender {
 public:
  virtual ~AIPSender() = default;
  // Sends payload as an AIP datagram of protocol p from source to dest. Throws when it cannot
  // even be queued; delivery itself is not confirmed (the reliability layer retransmits).
  virtual void SendRaw(const std::string& source, const std::string& dest, aip::Protocol p,
                       std::string payload) = 0;
};

struct ModuleOptions {
  NowFn Now;    // steady clock when empty
  RandFn Rand;  // a seeded generator when empty
  ReliabilityOptions Reliability;
  size_t MaxAssociations = 4096;
  std::chrono::seconds AssociationIdle{600};
};

class Module {
 public:
  // sender may be null (every send then fails with "aitp: no AIP sender configured"); it must
  // outlive the module.
  Module(std::string local_uri, AIPSender* sender, ModuleOptions opts = {});
  ~Module();

  void Handle(const std::string& method, MethodHandler h);
  void SetSignatureVerifier(SignatureVerifier v);

  // Sends a request; done runs exactly once with the response or the error, possibly before Call
  // returns. Throws (and never runs done) when the request cannot be sent at all. Returns the
  // request ID.
  uint32_t Call(const std::string& to, const std::string& method, const nlohmann::json& params,
                CallOptions opts, CallDone done);
  // Ends a waiting call with ErrCanceled; false when it is no longer waiting.
  bool Cancel(uint32_t req_id);
  // A NOACK request: nothing is tracked and no answer comes. Throws on a send failure.
  void FireAndForget(const std::string& to, const std::string& method,
                     const nlohmann::json& params);

  // Handles one received segment from `from`. `proven` says whether the transport proved that
  // the segment comes from `from` (false for datagrams that arrived through a relay): unproven
  // segments may carry requests but cannot resolve calls, change windows or close associations.
  void HandleSegment(const std::string& from, std::string_view data, bool proven = true);

  std::shared_ptr<Association> GetAssociation(const std::string& remote) const;
  size_t AssociationCount() const;
  Reliability& GetReliability() { return reliability_; }

  void Tick();
  // Ends every waiting call with ErrClosed.
  void Close();

 private:
  std::shared_ptr<Association> Assoc(const std::string& remote);
  void SendSegment(const Segment& s, const std::string& to);
  void SendResponse(const std::string& to, uint32_t req_id, StatusCode status, std::string body);
  void HandleRequest(const std::string& from, const Segment& s);
  void HandleControl(const std::string& from, const Segment& s, Association& a);
  void ExpireAssociations();

  const std::string local_uri_;
  AIPSender* sender_;
  NowFn now_;
  ModuleOptions opts_;
  mutable std::shared_mutex assoc_mu_;
  std::map<std::string, std::shared_ptr<Association>> assocs_;
  mutable std::shared_mutex handler_mu_;
  std::map<std::string, MethodHandler> handlers_;
  SignatureVerifier sig_verifier_;
  std::atomic<uint32_t> next_req_id_{0};
  Reliability reliability_;
};

// Registers the datagram handlers of AITP (to `aitp`, when given), ANS and ADP (when given) on
// the AIP module and prints "[aip] protocol handlers registered (AITP, ANS, ADP)".
void InitAIPHandlers(aip::Module& aip, Module* aitp, aip::Handler ans = nullptr,
                     aip::Handler adp = nullptr);

}  // namespace velk::aitp
