#include "internal/triggers/openai.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "internal/base/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/triggers/backend_http.h"

namespace velk::triggers {

using nlohmann::json;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

namespace {

const char* const kPromptLines[] = {
    "🔔 velk wake event [{{.EventClass}}]",
    "Title: {{.Title}}",
    "{{- if .TaskID}}",
    "Task ID: {{.TaskID}}",
    "{{- end}}",
    "{{- if .PeerDID}}",
    "From: {{.PeerDID}}",
    "{{- end}}",
    "{{- if .Body}}",
    "Snippet: {{.Body}}",
    "{{- end}}",
    "{{- if .Tags}}",
    "Tags: {{range $i, $t := .Tags}}{{if $i}}, {{end}}{{$t}}{{end}}",
    "{{- end}}",
    "{{- if .ActionHint}}",
    "Suggested next step: {{.ActionHint}}",
    "{{- end}}",
    "{{- if .DeepLink}}",
    "Link: {{.DeepLink}}",
    "{{- end}}",
    "",
    "You are connected to a local Velmora daemon. To investigate, run velk",
    "commands via your shell tool, e.g.:",
    "  velk board                              # list open tasks",
    "  velk chat                               # DM inbox",
    "  velk brain feed                         # collective brain updates",
    "{{- if .TaskID}}",
    "  velk task get {{.TaskID}}                  # inspect this task",
    "  velk task work-on {{.TaskID}} --result \"…\" # claim + submit in one step",
    "{{- end}}",
    "Decide whether action is needed and respond accordingly.",
};

// Go's canonical form of a header name: "x-api-key" → "X-Api-Key".
std::string canonicalHeader(const std::string& k) {
  std::string out = k;
  bool up = true;
  for (auto& c : out) {
    if (c == ' ') return k;  // Go leaves names with blanks alone
    c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
           : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

std::string dumpJSON(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

milliseconds remaining(Deadline d) {
  return std::chrono::duration_cast<milliseconds>(d - steady::now());
}

}  // namespace

const std::string& DefaultPromptTemplate() {
  static const std::string t = [] {
    std::string s;
    for (const char* line : kPromptLines) s += (s.empty() ? "" : "\n") + std::string(line);
    return s;
  }();
  return t;
}

OpenAIConfig OpenAIConfigFromMap(const std::string& endpoint, const std::string& token,
                                 const std::optional<json>& m) {
  OpenAIConfig c{.Endpoint = endpoint, .Token = token};
  if (!m || !m->is_object()) return c;
  auto str = [&](const char* k, std::string& out) {
    auto it = m->find(k);
    if (it != m->end() && it->is_string()) out = it->get<std::string>();
  };
  auto boolean = [&](const char* k, bool& out) {
    auto it = m->find(k);
    if (it != m->end() && it->is_boolean()) out = it->get<bool>();
  };
  auto num = [&](const char* k) -> std::optional<double> {
    auto it = m->find(k);
    if (it == m->end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  };
  auto whole = [](double v) {
    return static_cast<int64_t>(std::min(v, static_cast<double>(std::numeric_limits<int>::max())));
  };
  str("path", c.Path);
  str("model", c.Model);
  str("system", c.System);
  if (c.System.empty()) str("instructions", c.System);
  str("prompt_template", c.PromptTemplate);
  if (auto v = num("max_tokens"); v && *v > 0) c.MaxTokens = static_cast<int>(whole(*v));
  if (auto v = num("max_output_tokens"); v && *v > 0 && c.MaxTokens == 0) {
    c.MaxTokens = static_cast<int>(whole(*v));
  }
  if (auto v = num("temperature")) c.Temperature = *v;
  boolean("store", c.Store);
  boolean("background", c.Background);
  boolean("stream", c.Stream);
  str("health_path", c.HealthPath);
  if (auto v = num("timeout_ms"); v && *v >= 1) c.Timeout = milliseconds(whole(*v));
  if (auto v = num("stream_timeout_ms"); v && *v >= 1) c.StreamTimeout = milliseconds(whole(*v));
  if (auto it = m->find("extra_headers"); it != m->end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) c.ExtraHeaders[k] = v.get<std::string>();
    }
  }
  return c;
}

// The streams of one connector still being read, and the signal that ends them.
struct OpenAIConnector::Streams {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  std::atomic<bool> closing{false};
};

OpenAIConnector::OpenAIConnector(std::string kind, OpenAIConfig cfg, Capabilities caps)
    : kind_(std::move(kind)),
      cfg_(std::move(cfg)),
      caps_(caps.MaxBodyChars == 0 ? Capabilities{} : caps),
      streams_(std::make_shared<Streams>()) {
  if (cfg_.Path.empty())
    cfg_.Path = cfg_.UseResponsesAPI ? "/v1/responses" : "/v1/chat/completions";
  if (cfg_.MaxTokens <= 0) cfg_.MaxTokens = 256;
  if (cfg_.HealthPath.empty()) cfg_.HealthPath = "/v1/models";
  if (cfg_.Timeout.count() <= 0) cfg_.Timeout = std::chrono::seconds(120);
  if (cfg_.StreamTimeout.count() <= 0) cfg_.StreamTimeout = std::chrono::seconds(1800);
  while (!cfg_.Endpoint.empty() && cfg_.Endpoint.back() == '/') cfg_.Endpoint.pop_back();
  local_ = IsLoopbackURL(cfg_.Endpoint);
  const bool own = !TrimSpace(cfg_.PromptTemplate).empty();
  try {
    prompt_ = Template::Parse("velk-wake", own ? cfg_.PromptTemplate : DefaultPromptTemplate(),
                              /*missing_zero=*/false);
  } catch (const std::exception& e) {
    throw Error(ErrInvalidPayload,
                std::string(ErrInvalidPayload.text) + ": prompt_template: " + e.what());
  }
}

std::shared_ptr<OpenAIConnector> OpenAIConnector::NewChat(OpenAIConfig cfg, Capabilities caps) {
  cfg.UseResponsesAPI = false;
  return std::shared_ptr<OpenAIConnector>(new OpenAIConnector("openai_chat", std::move(cfg), caps));
}

std::shared_ptr<OpenAIConnector> OpenAIConnector::NewResponses(OpenAIConfig cfg,
                                                               Capabilities caps) {
  cfg.UseResponsesAPI = true;
  return std::shared_ptr<OpenAIConnector>(
      new OpenAIConnector("openai_responses", std::move(cfg), caps));
}

// A connector that goes (its binding replaced or removed) ends its streams without waiting for
// them: it may go while the service's lock is held.
OpenAIConnector::~OpenAIConnector() { streams_->closing.store(true); }

void OpenAIConnector::Close() {
  streams_->closing.store(true);
  std::unique_lock lock(streams_->mu);
  // The client asks about cancellation once a second; a stream ends within that.
  streams_->cv.wait_for(lock, std::chrono::seconds(3), [&] { return streams_->active == 0; });
  lock.unlock();
  streams_->closing.store(false);
}

int OpenAIConnector::ActiveStreams() const {
  std::lock_guard lock(streams_->mu);
  return streams_->active;
}

void OpenAIConnector::applyHeaders(std::vector<std::pair<std::string, std::string>>& h) const {
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto it = h.begin(); it != h.end();) {
      it = EqualFoldASCII(it->first, name) ? h.erase(it) : it + 1;
    }
    h.emplace_back(name, value);
  };
  if (!cfg_.Token.empty()) set("Authorization", "Bearer " + cfg_.Token);
  for (const auto& [k, v] : cfg_.ExtraHeaders) set(canonicalHeader(k), v);
}

void OpenAIConnector::Health(Deadline d) {
  if (cfg_.Endpoint.empty()) throw Error(ErrBackendUnreachable);
  httpclient::Request req{.Method = "GET", .URL = cfg_.Endpoint + cfg_.HealthPath};
  applyHeaders(req.Headers);
  req.Timeout = std::min(cfg_.Timeout, std::max(remaining(d), milliseconds(1)));
  req.ConnectTimeout = std::min(req.Timeout, req.ConnectTimeout);
  req.MaxBodyBytes = 1 << 20;
  CallBackend(std::move(req), 0, false);
}

std::string OpenAIConnector::RenderPrompt(const WakeupPayload& p) const {
  try {
    return prompt_->Execute(p, /*quote=*/false);
  } catch (const std::exception& e) {
    throw Error(ErrInvalidPayload,
                std::string(ErrInvalidPayload.text) + ": render prompt: " + e.what());
  }
}

std::string OpenAIConnector::BuildBody(const std::string& prompt, const WakeupPayload& p) const {
  const bool system = !TrimSpace(cfg_.System).empty();
  json b = json::object();  // keys sorted, nested ones too
  if (cfg_.UseResponsesAPI) {
    b["input"] = prompt;
    b["max_output_tokens"] = cfg_.MaxTokens;
    b["store"] = cfg_.Store || cfg_.Background;
    if (cfg_.Background) b["background"] = true;
    if (!cfg_.Model.empty()) b["model"] = cfg_.Model;
    if (system) b["instructions"] = cfg_.System;
    if (cfg_.Temperature != 0) b["temperature"] = cfg_.Temperature;
    if (!p.SessionID.empty()) {
      b["metadata"] = {{"velk_session_id", p.SessionID},
                       {"velk_event_key", p.IdempotencyKey},
                       {"velk_event_cls", p.EventClass}};
    }
  } else {
    json msgs = json::array();
    if (system) msgs.push_back({{"role", "system"}, {"content", cfg_.System}});
    msgs.push_back({{"role", "user"}, {"content", prompt}});
    b["messages"] = msgs;
    b["max_tokens"] = cfg_.MaxTokens;
    b["stream"] = cfg_.Stream;
    if (!cfg_.Model.empty()) b["model"] = cfg_.Model;
    if (cfg_.Temperature != 0) b["temperature"] = cfg_.Temperature;
    if (!p.SessionID.empty()) b["user"] = p.SessionID;
  }
  return dumpJSON(b);
}

void OpenAIConnector::ParseResponse(const std::string& body, WakeupResult& r) const {
  if (TrimSpace(body).empty()) return;
  json j = json::parse(body, nullptr, false);
  auto text = [](const json& o, const char* k) -> std::optional<std::string> {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto raw = [&] { r.BackendMsg = CutForMessage(body); };
  if (!j.is_object()) return raw();
  auto id = text(j, "id");
  if (!id) return raw();
  if (!cfg_.UseResponsesAPI) {
    auto ch = j.find("choices");
    if (ch != j.end() && !ch->is_null() && !ch->is_array()) return raw();
    r.RuntimeID = *id;
    if (ch != j.end() && ch->is_array() && !ch->empty()) {
      const json& first = (*ch)[0];
      const json* msg =
          first.is_object() && first.contains("message") ? &first["message"] : nullptr;
      auto content = msg ? text(*msg, "content") : std::optional<std::string>("");
      r.BackendMsg = CutForMessage(content.value_or(""));
    }
    return;
  }
  auto ot = text(j, "output_text");
  if (!ot) return raw();
  r.RuntimeID = *id;
  if (!ot->empty()) {
    r.BackendMsg = CutForMessage(*ot);
    return;
  }
  auto out = j.find("output");
  if (out == j.end() || !out->is_array()) return;
  for (const auto& item : *out) {
    if (!item.is_object() || !item.contains("content") || !item["content"].is_array()) continue;
    for (const auto& c : item["content"]) {
      auto t = text(c, "text");
      if (t && !t->empty()) {
        r.BackendMsg = CutForMessage(*t);
        return;
      }
    }
  }
}

WakeupResult OpenAIConnector::Wake(Deadline d, const WakeupPayload& p) {
  if (cfg_.Endpoint.empty()) throw Error(ErrBackendUnreachable);
  if (p.IdempotencyKey.empty() || p.EventClass.empty()) throw Error(ErrInvalidPayload);
  std::string body = BuildBody(RenderPrompt(p), p);
  if (cfg_.Stream) return wakeStreaming(body, p);
  const auto start = steady::now();
  httpclient::Request req{.Method = "POST", .URL = cfg_.Endpoint + cfg_.Path};
  req.Headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", p.IdempotencyKey}};
  applyHeaders(req.Headers);
  req.Body = std::move(body);
  auto left = remaining(d);
  if (left.count() <= 0) throw BackendUnreachable("context deadline exceeded");
  req.Timeout = std::min(cfg_.Timeout, left);
  req.ConnectTimeout = std::min(req.Timeout, req.ConnectTimeout);
  req.MaxBodyBytes = 1 << 20;
  const std::string got = CallBackend(std::move(req), 131072, true);
  WakeupResult r{.Accepted = true, .Latency = steady::now() - start};
  ParseResponse(got, r);
  return r;
}

WakeupResult OpenAIConnector::wakeStreaming(const std::string& body, const WakeupPayload& p) {
  auto st = streams_;
  {
    std::lock_guard lock(st->mu);
    if (st->active >= kMaxStreams) {
      throw BackendUnreachable("binding already drains " + std::to_string(kMaxStreams) +
                        " streams; wake-up refused until one ends");
    }
    st->active++;
  }
  // What the reader hands back: the first byte, or how the request ended before one came.
  struct First {
    std::mutex mu;
    std::condition_variable cv;
    bool got = false, done = false;
    int status = 0;
    std::string error_body, failure;
  };
  auto first = std::make_shared<First>();
  const auto start = steady::now();
  auto req = std::make_shared<httpclient::Request>();
  req->Method = "POST";
  req->URL = cfg_.Endpoint + cfg_.Path;
  req->Headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", p.IdempotencyKey}};
  applyHeaders(req->Headers);
  req->Body = body;
  req->Timeout = cfg_.StreamTimeout;
  req->ConnectTimeout = std::min(req->Timeout, req->ConnectTimeout);
  req->MaxBodyBytes = std::numeric_limits<std::uint64_t>::max();
  req->Cancelled = [st] { return st->closing.load(); };
  req->Sink = [first](std::string_view piece) {
    if (piece.empty()) return;
    std::lock_guard lock(first->mu);
    if (!first->got) {
      first->got = true;
      first->cv.notify_all();
    }
  };
  // The stream is not the caller's: it runs on past the caller's deadline until it ends, its
  // own limit passes or the connector is closed.
  std::thread([st, first, req] {
    httpclient::Response res;
    std::string failure;
    try {
      res = httpclient::Do(*req);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "stream failed";
    }
    {
      std::lock_guard lock(first->mu);
      first->done = true;
      first->status = res.Status;
      first->error_body = res.Body.substr(0, 4096);
      first->failure = failure;
      first->cv.notify_all();
    }
    std::lock_guard lock(st->mu);
    st->active--;
    st->cv.notify_all();
  }).detach();

  std::unique_lock lock(first->mu);
  first->cv.wait(lock, [&] { return first->got || first->done; });
  if (first->got || (first->done && first->failure.empty() && first->status < 400 &&
                     !first->error_body.empty())) {
    return WakeupResult{
        .Accepted = true, .BackendMsg = "(streaming)", .Latency = steady::now() - start};
  }
  if (!first->failure.empty()) throw BackendUnreachable(first->failure);
  if (first->status == 401 || first->status == 403) throw Error(ErrUnauthorized);
  if (first->status >= 400) {
    throw BackendUnreachable("status " + std::to_string(first->status) +
                      " body=" + CutForMessage(first->error_body));
  }
  throw BackendUnreachable("stream read: EOF");
}

}  // namespace velk::triggers
