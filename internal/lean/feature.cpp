#include "internal/lean/feature.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/lean/lean.h"
#include "internal/lean/stash.h"
#include "lib/multiformats/base.h"

namespace velk::lean {
namespace {

using daemon::Request;
using daemon::Response;
using daemon::Services;
using nlohmann::json;

constexpr int64_t kDefaultHours = 168;
constexpr int64_t kHourMs = 3'600'000;
// A stash carries up to the runner's whole capture, base64-encoded inside JSON.
constexpr size_t kStashBodyLimit = 96 << 20;

std::optional<int64_t> positive(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A LeanCallRecord from JSON whose keys match without regard to case; unknown keys are ignored,
// a known key of the wrong type is an error.
LeanCallRecord decodeRecord(const json& j) {
  if (!j.is_object()) throw Error("record must be a JSON object");
  LeanCallRecord r;
  auto text = [](const json& v, const std::string& k, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) throw Errorf("{} must be a string", k);
    out = v.get<std::string>();
  };
  auto integer = [](const json& v, const std::string& k, auto& out) {
    if (v.is_null()) return;
    if (!v.is_number_integer()) throw Errorf("{} must be an integer", k);
    out = v.get<std::remove_reference_t<decltype(out)>>();
  };
  for (const auto& [key, v] : j.items()) {
    auto k = lower(key);
    if (k == "cmd") text(v, key, r.Cmd);
    if (k == "rule") text(v, key, r.Rule);
    if (k == "mode") text(v, key, r.Mode);
    if (k == "recoveryhash") text(v, key, r.RecoveryHash);
    if (k == "rawbytes") integer(v, key, r.RawBytes);
    if (k == "outbytes") integer(v, key, r.OutBytes);
    if (k == "exitcode") integer(v, key, r.ExitCode);
    if (k == "durationms") integer(v, key, r.DurationMs);
    if (k == "recordedat") integer(v, key, r.RecordedAt);
    if (k == "uncapturedbytes") integer(v, key, r.UncapturedBytes);
  }
  return r;
}

json recordJSON(const LeanCallRecord& r) {
  return {{"Cmd", r.Cmd},
          {"Rule", r.Rule},
          {"Mode", r.Mode},
          {"RawBytes", r.RawBytes},
          {"OutBytes", r.OutBytes},
          {"ExitCode", r.ExitCode},
          {"DurationMs", r.DurationMs},
          {"RecordedAt", r.RecordedAt},
          {"RecoveryHash", r.RecoveryHash},
          {"UncapturedBytes", r.UncapturedBytes}};
}

// The one header value from stored text: control characters could end the header early.
std::string headerSafe(std::string s) {
  for (auto& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return s;
}

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "lean"; }

  void Register(daemon::Registrar& r) override {
    daemon::RegisterBodyLimit("POST /api/lean/stash", kStashBodyLimit,
                              "stash too large (96 MiB max)");
    r.OnStart(daemon::Phase::kFeatures, [this](Services& s) { start(s); });
    r.Every(
        daemon::Phase::kFeatures, "lean-retention", [] { return std::chrono::hours(1); },
        [this](Services&) { prune(); });

    r.Route("GET /api/lean/status",
            [this](const Services&, const Request&, Response& a) { answerMode(a); });
    r.Route("POST /api/lean/enable", [this](const Services&, const Request&, Response& a) {
      setMode("aggressive", true);
      answerMode(a);
    });
    r.Route("POST /api/lean/disable", [this](const Services&, const Request&, Response& a) {
      setMode("off", false);
      answerMode(a);
    });
    r.Route("POST /api/lean/mode",
            [this](const Services&, const Request& q, Response& a) { handleLeanSetMode(q, a); });
    r.Route("POST /api/lean/stash",
            [this](const Services&, const Request& q, Response& a) { handleLeanStash(q, a); });
    r.Route("GET /api/lean/recover/{hash}",
            [this](const Services&, const Request& q, Response& a) { handleLeanRecover(q, a); });
    r.Route("POST /api/lean/gc",
            [this](const Services&, const Request& q, Response& a) { handleLeanGC(q, a); });
    r.Route("GET /api/lean/stats",
            [this](const Services&, const Request& q, Response& a) { handleLeanStats(q, a); });
    r.Route("POST /api/lean/record",
            [this](const Services&, const Request& q, Response& a) { handleLeanRecord(q, a); });

    r.Index({"GET", "/api/lean/status", "Current lean output mode", {}});
    r.Index({"POST", "/api/lean/enable", "Set lean mode to aggressive", {}});
    r.Index({"POST", "/api/lean/disable", "Turn lean mode off", {}});
    r.Index({"POST",
             "/api/lean/mode",
             "Set lean mode",
             {{.Name = "mode",
               .Type = "string",
               .Required = true,
               .Enum = "off,balanced,aggressive"}}});
    r.Index({"GET", "/api/lean/stats", "Lean savings statistics (query: history=1)", {}});
    r.Index({"POST", "/api/lean/record", "Record one lean run", {}});
    r.Index({"POST",
             "/api/lean/stash",
             "Keep the full output of a lossy lean run",
             {{.Name = "hash", .Type = "string", .Required = true},
              {.Name = "cmd", .Type = "string"},
              {.Name = "body", .Type = "string", .Required = true, .Description = "base64"}}});
    r.Index({"GET", "/api/lean/recover/{hash}", "Full output of a lossy lean run", {}});
    r.Index({"POST", "/api/lean/gc", "Prune stashed outputs (query: older_than_hours)", {}});
  }

 private:
  void start(Services& s) {
    {
      std::lock_guard lock(mu_);
      enabled_ = s.Config.LeanEnabled;
      mode_ = s.Config.LeanMode;
    }
    if (s.Store) stash_ = std::make_shared<Stash>(*s.Store);
    prune();
  }

  // Stored command lines and outputs do not outlive their retention period.
  void prune() {
    if (!stash_) return;
    int64_t age = RetentionHours() * kHourMs;
    try {
      stash_->PruneLeanRecovery(age);
      stash_->PruneLeanCalls(age);
    } catch (const std::exception& e) {
      log::Linef("[lean] WARN: retention prune failed: {}", e.what());
    }
  }

  std::pair<std::string, bool> modePair() const {
    std::lock_guard lock(mu_);
    std::string m = mode_.empty() ? (enabled_ ? "aggressive" : "off") : mode_;
    return {m, lower(m) != "off"};
  }

  void setMode(std::string mode, bool enabled) {
    std::lock_guard lock(mu_);
    mode_ = std::move(mode);
    enabled_ = enabled;
  }

  void answerMode(Response& a) const {
    auto [mode, enabled] = modePair();
    a.JSON(200, json{{"mode", mode}, {"enabled", enabled}});
  }

  bool needStore(Response& a) const {
    if (stash_) return true;
    a.Error(503, "no store");
    return false;
  }

  void handleLeanSetMode(const Request& q, Response& a) {
    auto j = velk::ParseJSONBody(q.Body);
    if (j.is_discarded() || !j.is_object() || (j.contains("mode") && !j["mode"].is_string())) {
      return a.Error(400, "bad json");
    }
    std::string mode = lower(j.value("mode", ""));
    if (mode != "off" && mode != "balanced" && mode != "aggressive") {
      return a.Error(400, "mode must be one of: off, balanced, aggressive");
    }
    setMode(mode, mode != "off");
    answerMode(a);
  }

  void handleLeanStash(const Request& q, Response& a) {
    if (!needStore(a)) return;
    std::string hash, cmd, body;
    try {
      auto j = velk::ParseJSON(q.BodyText());
      if (!j.is_object()) throw Error("body must be a JSON object");
      hash = j.value("hash", "");
      cmd = j.value("cmd", "");
      body = mf::Base64Decode(j.value("body", ""));
    } catch (const std::exception& e) {
      return a.Error(400, std::string("bad json: ") + e.what());
    }
    if (hash.empty() || body.empty()) return a.Error(400, "hash and body required");
    // The stash is served back under this hash: it must be the hash of what is stored.
    if (SHA256Hex(body) != hash) return a.Error(400, "hash does not match body");
    try {
      stash_->StashLeanRecovery(hash, cmd, body);
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    a.Status = 204;
  }

  void handleLeanRecover(const Request& q, Response& a) {
    if (!needStore(a)) return;
    std::string hash = q.PathValue("hash");
    if (hash.empty()) return a.Error(400, "hash required");
    std::optional<RecoveryStash> got;
    try {
      got = stash_->GetLeanRecovery(hash);
    } catch (const std::exception& e) {
      return a.Error(404, std::string("recovery not found: ") + e.what());
    }
    if (!got) return a.Error(404, "recovery not found: no stashed output with this hash");
    a.Set("X-Lean-Recovery-Cmd", headerSafe(got->Cmd));
    a.Text(200, std::move(got->Bytes), "application/octet-stream");
  }

  void handleLeanGC(const Request& q, Response& a) {
    if (!needStore(a)) return;
    int64_t hours = kDefaultHours;
    if (auto v = q.Query("older_than_hours")) hours = positive(*v).value_or(kDefaultHours);
    hours = std::min<int64_t>(hours, INT64_MAX / kHourMs);
    try {
      int64_t n = stash_->PruneLeanRecovery(hours * kHourMs);
      a.JSON(200, json{{"deleted", n}, {"older_than_hours", hours}});
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void handleLeanStats(const Request& q, Response& a) {
    if (!needStore(a)) return;
    LeanStats s;
    try {
      s = stash_->LeanGlobalStats();
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    auto [mode, enabled] = modePair();
    json out = {{"enabled", enabled},
                {"mode", mode},
                {"calls", s.Calls},
                {"raw_total_bytes", s.RawTotalBytes},
                {"out_total_bytes", s.OutTotalBytes},
                {"saved_bytes", s.SavedBytes},
                {"saved_percent", s.SavedPercent},
                {"non_zero_exits", s.NonZeroExits},
                {"window_start_ms", s.WindowStartMs}};
    if (q.Query("history").value_or("") == "1") {
      json hist = nullptr;
      try {
        for (const auto& r : stash_->LeanRecentCalls(50)) hist.push_back(recordJSON(r));
      } catch (const std::exception&) {
        // the totals are still worth answering
      }
      out["history"] = hist;
    }
    a.JSON(200, out);
  }

  void handleLeanRecord(const Request& q, Response& a) {
    if (!needStore(a)) return;
    LeanCallRecord r;
    try {
      r = decodeRecord(velk::ParseJSON(q.Body));
    } catch (const std::exception& e) {
      return a.Error(400, std::string("bad json: ") + e.what());
    }
    if (r.Cmd.empty()) return a.Error(400, "cmd required");
    try {
      stash_->RecordLeanCall(r);
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    a.Status = 204;
  }

  mutable std::mutex mu_;  // guards the mode pair, changed and read together
  bool enabled_ = false;
  std::string mode_;
  std::shared_ptr<Stash> stash_;  // set at start, before any request
};

}  // namespace

int64_t RetentionHours() {
  const char* v = std::getenv("VELK_LEAN_RETENTION_HOURS");
  if (!v) return kDefaultHours;
  return std::min<int64_t>(positive(v).value_or(kDefaultHours), INT64_MAX / kHourMs);
}

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::lean
