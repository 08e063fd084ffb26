#include "internal/triggers/connector.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/httpclient/httpclient.h"
#include "internal/triggers/backend_http.h"
#include "internal/triggers/text.h"

namespace velk::triggers {

using ojson = nlohmann::ordered_json;

bool Capabilities::AcceptsClass(const std::string& c) const {
  return AcceptsClasses.empty() ||
         std::find(AcceptsClasses.begin(), AcceptsClasses.end(), c) != AcceptsClasses.end();
}

ojson ToJSON(const Capabilities& c) {
  ojson j{{"supports_batch", c.SupportsBatch},
          {"supports_rich_link", c.SupportsRichLink},
          {"supports_ack_callback", c.SupportsAckCallback},
          {"max_body_chars", c.MaxBodyChars},
          {"max_qps", c.MaxQPS},
          {"min_dispatch_interval", c.MinDispatchInterval.count()}};
  if (!c.AcceptsClasses.empty()) j["accepts_classes"] = c.AcceptsClasses;
  if (!c.PreferredFormat.empty()) j["preferred_format"] = c.PreferredFormat;
  return j;
}

ojson ToJSON(const WakeupPayload& p) {
  ojson j{{"idempotency_key", p.IdempotencyKey},
          {"event_class", p.EventClass},
          {"title", p.Title},
          {"body", p.Body}};
  if (!p.ActionHint.empty()) j["action_hint"] = p.ActionHint;
  if (!p.DeepLink.empty()) j["deep_link"] = p.DeepLink;
  if (!p.Tags.empty()) j["tags"] = p.Tags;
  if (!p.Meta.empty()) {
    ojson m = ojson::object();
    for (const auto& [k, v] : p.Meta) m[k] = v;
    j["meta"] = m;
  }
  if (!p.TargetDID.empty()) j["target_did"] = p.TargetDID;
  if (!p.SessionID.empty()) j["session_id"] = p.SessionID;
  if (!p.TaskID.empty()) j["task_id"] = p.TaskID;
  if (!p.PeerDID.empty()) j["peer_did"] = p.PeerDID;
  j["sent_at"] = FormatRFC3339Nano(Time::FromSystem(p.SentAt));
  return j;
}

WakeupPayload PayloadFromJSON(const nlohmann::json& j) {
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  WakeupPayload p{.IdempotencyKey = text("idempotency_key"),
                  .EventClass = text("event_class"),
                  .Title = text("title"),
                  .Body = text("body"),
                  .ActionHint = text("action_hint"),
                  .DeepLink = text("deep_link")};
  if (auto it = j.find("tags"); it != j.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_string()) p.Tags.push_back(t.get<std::string>());
    }
  }
  if (auto it = j.find("meta"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) p.Meta[k] = v.get<std::string>();
    }
  }
  p.TargetDID = text("target_did");
  p.SessionID = text("session_id");
  p.TaskID = text("task_id");
  p.PeerDID = text("peer_did");
  if (auto t = ParseRFC3339Clock(text("sent_at"))) p.SentAt = *t;
  return p;
}

std::string CutForMessage(const std::string& s) {
  std::string v = ValidUTF8(s);
  if (v.size() <= 200) return v;
  return std::string(CutUTF8(v, 200)) + "…";
}

bool IsLoopbackURL(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest[0] == '[') {
    host = rest.substr(1, rest.find(']') == std::string::npos ? 0 : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  host = ToLower(host);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0, digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      parts++;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

void NoopConnector::Health(Deadline) {
  if (!healthy_.load()) throw Error(ErrBackendUnreachable);
}

WakeupResult NoopConnector::Wake(Deadline, const WakeupPayload& p) {
  auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    wakes_.push_back(p);
  }
  return WakeupResult{.Accepted = true,
                      .BackendMsg = "noop",
                      .Latency = std::chrono::steady_clock::now() - start,
                      .RuntimeID = "noop-session"};
}

std::vector<WakeupPayload> NoopConnector::Wakes() const {
  std::lock_guard lock(mu_);
  return wakes_;
}

void NoopConnector::Reset() {
  std::lock_guard lock(mu_);
  wakes_.clear();
}

HTTPConnector::HTTPConnector(std::string kind, HTTPConfig cfg)
    : kind_(std::move(kind)),
      endpoint_(std::move(cfg.Endpoint)),
      token_(std::move(cfg.Token)),
      timeout_(cfg.Timeout.count() <= 0 ? std::chrono::milliseconds(5000) : cfg.Timeout),
      caps_(cfg.Caps.MaxBodyChars == 0 ? Capabilities{} : cfg.Caps) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  local_ = IsLoopbackURL(endpoint_);
}

std::chrono::milliseconds HTTPConnector::timeoutFor(Deadline d) const {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    throw Error(ErrBackendUnreachable,
                std::string(ErrBackendUnreachable.text) + ": context deadline exceeded");
  }
  return std::min(left, timeout_);
}

Error BackendUnreachable(const std::string& cause) {
  return Error(ErrBackendUnreachable, std::string(ErrBackendUnreachable.text) + ": " + cause);
}

std::string CallBackend(httpclient::Request req, std::size_t max_answer, bool error_body) {
  std::string got;
  req.Sink = [&got, max_answer](std::string_view piece) {
    if (got.size() < max_answer) got.append(piece.substr(0, max_answer - got.size()));
  };
  httpclient::Response res;
  try {
    res = httpclient::Do(req);
  } catch (const std::exception& e) {
    throw BackendUnreachable(e.what());
  }
  if (res.Status == 401 || res.Status == 403) throw Error(ErrUnauthorized);
  if (res.Status >= 400) {
    std::string cause = "status " + std::to_string(res.Status);
    if (error_body) cause += " body=" + CutForMessage(res.Body);
    throw BackendUnreachable(cause);
  }
  if (res.Status >= 200 && res.Status < 300) return got;
  return res.Body.substr(0, max_answer);
}

void HTTPConnector::Health(Deadline d) {
  if (endpoint_.empty()) throw Error(ErrBackendUnreachable);
  httpclient::Request req{.Method = "GET", .URL = endpoint_ + "/health"};
  if (!token_.empty()) req.Headers.emplace_back("Authorization", "Bearer " + token_);
  req.Timeout = timeoutFor(d);
  req.ConnectTimeout = std::min(req.Timeout, req.ConnectTimeout);
  req.MaxBodyBytes = 1 << 20;
  CallBackend(std::move(req), 0, false);
}

WakeupResult HTTPConnector::Wake(Deadline d, const WakeupPayload& p) {
  if (endpoint_.empty()) throw Error(ErrBackendUnreachable);
  if (p.IdempotencyKey.empty() || p.EventClass.empty()) throw Error(ErrInvalidPayload);
  std::string body;
  try {
    body = ToJSON(p).dump();
  } catch (const std::exception& e) {
    throw Error(ErrInvalidPayload, std::string(ErrInvalidPayload.text) + ": marshal: " + e.what());
  }
  auto start = std::chrono::steady_clock::now();
  httpclient::Request req{.Method = "POST", .URL = endpoint_ + "/api/v1/wakeup"};
  req.Headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", p.IdempotencyKey}};
  if (!token_.empty()) req.Headers.emplace_back("Authorization", "Bearer " + token_);
  req.Body = std::move(body);
  req.Timeout = timeoutFor(d);
  req.ConnectTimeout = std::min(req.Timeout, req.ConnectTimeout);
  // Only the first 64 KiB of an answer are read; the rest is let go.
  req.MaxBodyBytes = 1 << 20;
  const std::string answer = CallBackend(std::move(req), 65536, true);
  WakeupResult r{.Accepted = true};
  std::string_view trimmed = TrimSpace(answer);
  if (!trimmed.empty()) {
    auto j = nlohmann::json::parse(std::string(trimmed), nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("accepted"); it != j.end() && it->is_boolean()) {
        r.Accepted = it->get<bool>();
      }
      if (auto it = j.find("backend_msg"); it != j.end() && it->is_string()) {
        r.BackendMsg = CutForMessage(it->get<std::string>());
      }
      if (auto it = j.find("runtime_id"); it != j.end() && it->is_string()) {
        r.RuntimeID = CutForMessage(it->get<std::string>());
      }
      if (auto it = j.find("ack_expected"); it != j.end() && it->is_boolean()) {
        r.AckExpected = it->get<bool>();
      }
    } else {
      r.BackendMsg = CutForMessage(answer);
    }
  }
  r.Latency = std::chrono::steady_clock::now() - start;
  return r;
}

}  // namespace velk::triggers
