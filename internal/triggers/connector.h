// Connectors: the daemon's handle on one local agent runtime (wake it, ask whether it is alive,
// say what it can take), the wake-up payload that crosses it, and the two simplest connectors:
// NoopConnector, which only records what it is given, and HTTPConnector, which posts the payload
// to a runtime's own wake-up route ("hermes", "openclaw") through the node's one HTTP client.
//
// Connectors are safe for concurrent use. Every failure throws velk::Error carrying one of the
// three sentinels below. A runtime's token is never put into an error or a log line.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/triggers/watch.h"

namespace velk::triggers {

inline const Sentinel ErrBackendUnreachable{"agentbackend: backend unreachable"};
inline const Sentinel ErrUnauthorized{"agentbackend: unauthorized"};
inline const Sentinel ErrInvalidPayload{"agentbackend: invalid payload"};

struct Capabilities {
  bool SupportsBatch = true;
  bool SupportsRichLink = true;
  bool SupportsAckCallback = false;
  int MaxBodyChars = 500;
  double MaxQPS = 0;
  std::chrono::nanoseconds MinDispatchInterval{0};
  std::vector<std::string> AcceptsClasses{};
  std::string PreferredFormat = "plain";

  bool AcceptsClass(const std::string& c) const;
};
nlohmann::ordered_json ToJSON(const Capabilities& c);

struct WakeupPayload {
  std::string IdempotencyKey{}, EventClass{}, Title{}, Body{}, ActionHint{}, DeepLink{};
  std::vector<std::string> Tags{};
  std::map<std::string, std::string> Meta{};
  std::string TargetDID{}, SessionID{}, TaskID{}, PeerDID{};
  TimePoint SentAt{};
};
// The wire form, members in their fixed order, empty optional members left out.
nlohmann::ordered_json ToJSON(const WakeupPayload& p);
WakeupPayload PayloadFromJSON(const nlohmann::json& j);  // lenient: wrong types read as empty

struct WakeupResult {
  bool Accepted = false;
  std::string BackendMsg{};
  std::chrono::nanoseconds Latency{0};
  std::string RuntimeID{};
  bool AckExpected = false;
};

// The deadline of one call; the caller's acknowledgement budget.
using Deadline = std::chrono::steady_clock::time_point;

class Connector {
 public:
  virtual ~Connector() = default;
  virtual Capabilities Caps() const = 0;
  virtual void Health(Deadline d) = 0;  // throws when not healthy
  virtual std::string Kind() const = 0;
  virtual WakeupResult Wake(Deadline d, const WakeupPayload& p) = 0;
  // Whether the runtime runs on this machine (a loopback endpoint, an in-process recorder):
  // decrypted message texts go only to such runtimes.
  virtual bool Local() const = 0;
  // Ends what the connector still runs in the background (streams); it may be used afterwards.
  virtual void Close() {}
};

class NoopConnector : public Connector {
 public:
  Capabilities Caps() const override { return Capabilities{}; }
  void Health(Deadline) override;
  std::string Kind() const override { return "noop"; }
  WakeupResult Wake(Deadline, const WakeupPayload& p) override;
  bool Local() const override { return true; }
  std::vector<WakeupPayload> Wakes() const;
  void Reset();
  void SetHealthy(bool h) { healthy_.store(h); }

 private:
  mutable std::mutex mu_;
  std::vector<WakeupPayload> wakes_;
  std::atomic<bool> healthy_{true};
};

struct HTTPConfig {
  std::string Endpoint{}, Token{};
  std::chrono::milliseconds Timeout{0};  // 0 or less: 5 s
  Capabilities Caps{.MaxBodyChars = 0};  // MaxBodyChars 0: the defaults
};

class HTTPConnector : public Connector {
 public:
  HTTPConnector(std::string kind, HTTPConfig cfg);
  Capabilities Caps() const override { return caps_; }
  void Health(Deadline d) override;
  std::string Kind() const override { return kind_; }
  WakeupResult Wake(Deadline d, const WakeupPayload& p) override;
  bool Local() const override { return local_; }
  const std::string& Endpoint() const { return endpoint_; }

 private:
  std::chrono::milliseconds timeoutFor(Deadline d) const;

  std::string kind_, endpoint_, token_;
  std::chrono::milliseconds timeout_;
  Capabilities caps_;
  bool local_ = false;
};

// Whether a base URL names this machine: a loopback address or "localhost".
bool IsLoopbackURL(const std::string& url);
// A text for a message: over 200 bytes it becomes its first 200 bytes (on a character
// boundary) and "…".
std::string CutForMessage(const std::string& s);

}  // namespace velk::triggers
