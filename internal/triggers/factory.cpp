// The factory of a binding's pipeline parts: its connector, its capabilities, its policy
// settings and its claim filter, each read from the binding's three free-form objects. A value
// of the wrong JSON type is ignored as if its key were absent.
#include <cmath>

#include "internal/base/strings.h"
#include "internal/triggers/service.h"

namespace velk::triggers {

using nlohmann::json;

namespace {

const json* member(const std::optional<json>& m, const char* key) {
  if (!m || !m->is_object()) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &*it;
}

std::optional<double> number(const std::optional<json>& m, const char* key) {
  const json* v = member(m, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> boolean(const std::optional<json>& m, const char* key) {
  const json* v = member(m, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// The whole part, held within int.
int64_t whole(double x) {
  if (!std::isfinite(x)) return 0;
  if (x > 2147483647.0) return 2147483647;
  if (x < -2147483648.0) return -2147483648LL;
  return static_cast<int64_t>(x);
}

std::vector<std::string> texts(const json& arr) {
  std::vector<std::string> out;
  for (const auto& v : arr) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::optional<ClaimFilter> filterFrom(const json& j) {
  if (!j.is_object()) return std::nullopt;
  ClaimFilter f;
  auto text = [&](const char* k, std::optional<std::string>& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("title_equals", f.TitleEquals) || !text("title_regex", f.TitleRegex) ||
      !text("require_column", f.RequireColumn) || !text("require_claimant", f.RequireClaimant)) {
    return std::nullopt;
  }
  if (auto it = j.find("auto_claim"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    f.AutoClaim = it->get<bool>();
  }
  return f;
}

}  // namespace

std::optional<ClaimFilter> ParseClaimFilter(const std::optional<json>& config) {
  const json* v = member(config, "claim_filter");
  if (!v) return std::nullopt;
  if (v->is_object()) return filterFrom(*v);
  if (v->is_string() && !v->get<std::string>().empty()) {
    json j = json::parse(v->get<std::string>(), nullptr, false);
    return filterFrom(j);
  }
  return std::nullopt;
}

Capabilities CapsFromMap(const std::optional<json>& m) {
  Capabilities c;
  if (!m) return c;
  if (auto b = boolean(m, "supports_batch")) c.SupportsBatch = *b;
  if (auto b = boolean(m, "supports_rich_link")) c.SupportsRichLink = *b;
  if (auto b = boolean(m, "supports_ack_callback")) c.SupportsAckCallback = *b;
  if (auto n = number(m, "max_body_chars"); n && whole(*n) > 0) {
    c.MaxBodyChars = static_cast<int>(whole(*n));
  }
  if (auto n = number(m, "max_qps")) c.MaxQPS = *n;
  if (auto n = number(m, "min_dispatch_interval_ms"); n && *n > 0) {
    c.MinDispatchInterval = std::chrono::milliseconds(whole(*n));
  }
  if (const json* a = member(m, "accepts_classes"); a && a->is_array()) {
    c.AcceptsClasses = texts(*a);
  }
  if (const json* v = member(m, "preferred_format");
      v && v->is_string() && !v->get<std::string>().empty()) {
    c.PreferredFormat = v->get<std::string>();
  }
  return c;
}

void ApplyPolicyOverrides(PolicyConfig& cfg, const std::optional<json>& m) {
  if (!m) return;
  if (auto n = number(m, "rate_per_hour"); n && *n > 0) cfg.RatePerHour = int(whole(*n));
  if (auto n = number(m, "burst_size"); n && *n > 0) cfg.BurstSize = int(whole(*n));
  if (auto n = number(m, "dedup_window_sec"); n && *n > 0) cfg.DedupWindow = Seconds(whole(*n));
  if (auto n = number(m, "digest_interval_sec"); n && *n > 0) {
    cfg.DigestInterval = Seconds(whole(*n));
  }
  if (auto n = number(m, "digest_max_items"); n && *n > 0) cfg.DigestMaxItems = int(whole(*n));
  if (const json* q = member(m, "quiet_hours"); q && q->is_object()) {
    std::optional<json> qo = *q;
    cfg.Quiet.Enabled = boolean(qo, "enabled").value_or(false);
    auto first = [&](const char* a, const char* b) {
      if (auto n = number(qo, a)) return int(whole(*n));
      if (auto n = number(qo, b)) return int(whole(*n));
      return 0;
    };
    cfg.Quiet.StartHour = first("start_hour", "start");
    cfg.Quiet.EndHour = first("end_hour", "end");
  }
  if (const json* a = member(m, "allowed_classes"); a && a->is_array()) {
    auto more = texts(*a);
    cfg.AllowedClasses.insert(cfg.AllowedClasses.end(), more.begin(), more.end());
  }
  if (const json* c = member(m, "cooldowns"); c && c->is_object()) {
    for (const auto& [cls, v] : c->items()) {
      if (v.is_number() && v.get<double>() > 0)
        cfg.Cooldowns[cls] = Seconds(whole(v.get<double>()));
    }
  }
  if (const json* s = member(m, "min_score"); s && s->is_object()) {
    for (const auto& [cls, v] : s->items()) {
      if (!v.is_number()) continue;
      if (!cfg.MinScore) cfg.MinScore.emplace();
      (*cfg.MinScore)[cls] = v.get<double>();
    }
  }
}

std::chrono::milliseconds AckBudget(const std::optional<json>& config) {
  if (auto n = number(config, "ack_budget_ms"); n && *n > 0) {
    return std::chrono::milliseconds(whole(*n));
  }
  return std::chrono::seconds(30);
}

std::optional<std::chrono::milliseconds> ConnectorTimeout(const std::optional<json>& config) {
  if (auto n = number(config, "timeout_ms"); n && whole(*n) > 0) {
    return std::chrono::milliseconds(whole(*n));
  }
  return std::nullopt;
}

std::vector<std::string> EnvEntries(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    std::string_view part = TrimSpace(std::string_view(list).substr(
        at, comma == std::string::npos ? std::string::npos : comma - at));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

std::shared_ptr<Connector> BuildConnector(const AgentSelfBinding& b, const RunHook* hooks) {
  Capabilities caps = CapsFromMap(b.Capabilities);
  const std::string& k = b.Backend;
  if (k == "noop" || k.empty()) return std::make_shared<NoopConnector>();
  if (k == "hermes" || k == "openclaw") {
    return std::make_shared<HTTPConnector>(
        k, HTTPConfig{.Endpoint = b.Endpoint, .Token = b.Token, .Caps = caps});
  }
  if (k == "exec") {
    ExecConfig c{.Command = b.Endpoint, .Caps = caps, .ClaimantDID = b.AgentDID};
    c.Timeout = ConnectorTimeout(b.Config).value_or(std::chrono::milliseconds(0));
    if (const json* w = member(b.Config, "workdir"); w && w->is_string()) {
      c.Workdir = w->get<std::string>();
    }
    if (const json* e = member(b.Config, "env"); e && e->is_string()) {
      c.Env = EnvEntries(e->get<std::string>());
    }
    if (hooks) c.Hooks = *hooks;
    // What bounds the call in the service: named by a timeout that it, not Timeout, ended.
    c.Budget = ConnectorTimeout(b.Config).value_or(AckBudget(b.Config));
    return std::make_shared<ExecConnector>(std::move(c));
  }
  if (k == "hermes_chat" || k == "openai_chat" || k == "openclaw_chat") {
    return OpenAIConnector::NewChat(OpenAIConfigFromMap(b.Endpoint, b.Token, b.Config), caps);
  }
  if (k == "hermes_responses" || k == "openai_responses") {
    return OpenAIConnector::NewResponses(OpenAIConfigFromMap(b.Endpoint, b.Token, b.Config), caps);
  }
  throw Errorf("trigger: unknown backend {}", Quote(k));
}

}  // namespace velk::triggers
