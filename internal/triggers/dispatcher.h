// The dispatcher of one binding: asks the policy for a decision on a scored event, records it in
// the wake-up history, and for a wake decision builds the payload, hands it to the connector,
// commits the dedup mark and cooldown once the runtime took it, and records the delivery or its
// failure. A digest decision queues the payload for the binding's next digest.
//
// The dispatcher holds no lock of its own but for the session id; the policy guards its state.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/triggers/connector.h"
#include "internal/triggers/policy.h"

namespace velk::triggers {

class TriggerStore;

// Control characters but newline and tab become "·", runs of three backticks "ʼʼʼ"; longer than
// max bytes (500 when max <= 0) becomes at most max-1 bytes (a character boundary) and "…".
// Invalid bytes become U+FFFD.
std::string SanitizeBody(const std::string& text, int max);
std::string ActionHint(const std::string& cls);
// An error text for the history: over 200 bytes it becomes at most 199 bytes and "…".
std::string CutReason(const std::string& s);

class HistoryRecorder {
 public:
  virtual ~HistoryRecorder() = default;
  virtual void RecordWakeup(const WatchEvent& e, const std::string& layer,
                            const std::string& outcome, const std::string& binding, double score,
                            const std::string& reason, std::chrono::nanoseconds latency) = 0;
};

// What a delivered wake-up leaves beyond history: the binding's last wake time, and digest
// payloads queued for later. Both may be absent (tests).
class DeliverySink {
 public:
  virtual ~DeliverySink() = default;
  virtual void Delivered(const std::string& binding) = 0;
  virtual void Queue(const std::string& binding, const WakeupPayload& p) = 0;
};

// The text a runtime elsewhere gets in place of a decrypted message.
inline constexpr const char* kEncryptedDMSnippet = "(encrypted DM — run: velk chat)";

class Dispatcher {
 public:
  Dispatcher(std::string binding, std::shared_ptr<Connector> conn, std::shared_ptr<Policy> policy,
             std::shared_ptr<HistoryRecorder> history, std::shared_ptr<DeliverySink> sink,
             std::string target_did, std::string session_id);
  // One event for this binding; d bounds the connector call. Throws the connector's error after
  // recording it.
  Decision Process(Deadline d, const WatchEvent& e, const Relevance& r);
  // The payload a wake decision sends.
  WakeupPayload BuildPayload(const WatchEvent& e) const;
  // Sends a prepared payload (a digest) and records it under layer "dispatch".
  void Send(Deadline d, const WakeupPayload& p, const WatchEvent& for_history);
  void SetSessionID(std::string id);
  std::string SessionID() const;

 private:
  void record(const WatchEvent& e, const std::string& layer, const std::string& outcome,
              double score, const std::string& reason, std::chrono::nanoseconds latency);
  // Calls the connector; a refusal ("accepted": false) is a failure. Returns the result or throws
  // after recording.
  WakeupResult deliver(Deadline d, const WakeupPayload& p, const WatchEvent& e, double score);

  std::string binding_;
  std::shared_ptr<Connector> conn_;
  std::shared_ptr<Policy> policy_;
  std::shared_ptr<HistoryRecorder> history_;
  std::shared_ptr<DeliverySink> sink_;
  std::string target_did_;
  mutable std::mutex mu_;
  std::string session_id_;
};

}  // namespace velk::triggers
