#include "internal/config/preferences.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/config/config_internal.h"
#include "internal/base/timefmt.h"

namespace velk::config {
namespace {

using ojson = nlohmann::ordered_json;

const std::vector<std::string>& allTiers() {
  static const std::vector<std::string> tiers = {"super-peer", "ans-mirror", "concierge"};
  return tiers;
}

bool validTier(std::string_view tier) {
  const auto& all = allTiers();
  return std::find(all.begin(), all.end(), tier) != all.end();
}

// Thrown inside decoding only; any decoding failure means "use the defaults".
struct BadPrefs {};

const ojson* field(const ojson& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void readBool(const ojson& obj, const char* name, bool& out) {
  const ojson* v = field(obj, name);
  if (v == nullptr) return;
  if (!v->is_boolean()) throw BadPrefs{};
  out = v->get<bool>();
}

void readInt(const ojson& obj, const char* name, int& out) {
  const ojson* v = field(obj, name);
  if (v == nullptr) return;
  if (!v->is_number_integer()) throw BadPrefs{};  // also true for unsigned numbers
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT_MAX)) throw BadPrefs{};
    out = static_cast<int>(v->get<uint64_t>());
    return;
  }
  auto n = v->get<int64_t>();
  if (n < INT_MIN || n > INT_MAX) throw BadPrefs{};
  out = static_cast<int>(n);
}

void readString(const ojson& obj, const char* name, std::string& out) {
  const ojson* v = field(obj, name);
  if (v == nullptr) return;
  if (!v->is_string()) throw BadPrefs{};
  out = v->get<std::string>();
}

void readTiers(const ojson& obj, std::vector<std::string>& out) {
  auto it = obj.find("tiers_accepted");
  if (it == obj.end()) return;
  if (it->is_null()) {
    out.clear();
    return;
  }
  if (!it->is_array()) throw BadPrefs{};
  std::vector<std::string> list;
  for (const auto& v : *it) {
    if (v.is_null()) {
      list.emplace_back();
    } else if (v.is_string()) {
      list.push_back(v.get<std::string>());
    } else {
      throw BadPrefs{};
    }
  }
  out = std::move(list);
}

const ojson* object(const ojson& obj, const char* name) {
  const ojson* v = field(obj, name);
  if (v != nullptr && !v->is_object()) throw BadPrefs{};
  return v;
}

// Decodes into a zero record, the way the file is read: absent members stay zero.
Preferences decodePrefs(const std::string& text) {
  Preferences p;
  VantrelPrefs& v = p.VantrelPlan;
  v.Version = 0;
  v.Limits = VantrelResourceCaps{0, 0, 0, 0};
  ojson doc = ojson::parse(text);
  if (doc.is_null()) return p;
  if (!doc.is_object()) throw BadPrefs{};
  const ojson* plan = object(doc, "vantrel_plan");
  if (plan == nullptr) return p;
  readBool(*plan, "opted_in", v.OptedIn);
  readString(*plan, "opted_in_at", v.OptedInAt);
  readInt(*plan, "version", v.Version);
  readTiers(*plan, v.TiersAccepted);
  if (const ojson* lim = object(*plan, "resource_limits")) {
    readInt(*lim, "max_bandwidth_mbps", v.Limits.MaxBandwidthMbps);
    readInt(*lim, "max_storage_mb", v.Limits.MaxStorageMB);
    readInt(*lim, "max_concurrent_concierge", v.Limits.MaxConcurrentConcierge);
    readInt(*lim, "max_relay_reservations", v.Limits.MaxRelayReservations);
  }
  return p;
}

std::string encodePrefs(const Preferences& p) {
  const VantrelPrefs& v = p.VantrelPlan;
  ojson plan = ojson::object();
  plan["opted_in"] = v.OptedIn;
  if (!v.OptedInAt.empty()) plan["opted_in_at"] = v.OptedInAt;
  plan["version"] = v.Version;
  ojson tiers = ojson::array();
  for (const auto& t : v.TiersAccepted) tiers.push_back(t);
  plan["tiers_accepted"] = std::move(tiers);
  ojson lim = ojson::object();
  lim["max_bandwidth_mbps"] = v.Limits.MaxBandwidthMbps;
  lim["max_storage_mb"] = v.Limits.MaxStorageMB;
  lim["max_concurrent_concierge"] = v.Limits.MaxConcurrentConcierge;
  lim["max_relay_reservations"] = v.Limits.MaxRelayReservations;
  plan["resource_limits"] = std::move(lim);
  ojson doc = ojson::object();
  doc["vantrel_plan"] = std::move(plan);
  return doc.dump(2, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

std::string PreferencesPath() { return fs::Join(DataDir(), "preferences.json"); }

Preferences parsePreferences(const std::string& text) noexcept {
  Preferences p;
  try {
    p = decodePrefs(text);
  } catch (...) {
    return Preferences{};
  }
  VantrelPrefs& v = p.VantrelPlan;
  if (v.Version == 0) v.Version = 1;
  if (v.Limits.MaxBandwidthMbps == 0) v.Limits = VantrelResourceCaps{};
  return p;
}

Preferences LoadPreferences() noexcept {
  try {
    auto text = fs::ReadFile(PreferencesPath());
    if (text) return parsePreferences(*text);
  } catch (...) {
  }
  return Preferences{};
}

void Preferences::Save() const {
  const std::string path = PreferencesPath();
  try {
    fs::MkdirAll(fs::Dir(path), 0700);
  } catch (const std::exception& e) {
    throw Error::Wrap("create prefs dir", e);
  }
  std::string data;
  try {
    data = encodePrefs(*this);
  } catch (const std::exception& e) {
    throw Error::Wrap("marshal prefs", e);
  }
  const std::string tmp = path + ".tmp";
  try {
    ::unlink(tmp.c_str());  // a leftover may carry a wider mode, which O_TRUNC would keep
    fs::WriteFile(tmp, data, 0600);
  } catch (const std::exception& e) {
    throw Error::Wrap("write prefs tmp", e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error cause = Errorf("rename {} {}: {}", tmp, path, std::strerror(errno));
    ::unlink(tmp.c_str());
    throw Error::Wrap("rename prefs", cause);
  }
}

void Preferences::JoinVantrel(const std::vector<std::string>& tiers) {
  const std::vector<std::string>& wanted = tiers.empty() ? allTiers() : tiers;
  VantrelPlan.OptedIn = true;
  VantrelPlan.OptedInAt = NowRFC3339();
  std::vector<std::string> unique;
  for (const auto& t : wanted) {
    if (std::find(unique.begin(), unique.end(), t) == unique.end()) unique.push_back(t);
  }
  VantrelPlan.TiersAccepted = std::move(unique);
  Save();
}

void Preferences::LeaveVantrel() {
  VantrelPlan.OptedIn = false;
  VantrelPlan.TiersAccepted.clear();
  Save();
}

void Preferences::AddVantrelTier(std::string_view tier) {
  if (!VantrelPlan.OptedIn) {
    throw Error("not opted into Vantrel Plan; run `velk self join-vantrel` first");
  }
  if (!validTier(tier)) {
    throw Errorf("unknown tier {} (valid: super-peer, ans-mirror, concierge)", Quote(tier));
  }
  auto& list = VantrelPlan.TiersAccepted;
  if (std::find(list.begin(), list.end(), tier) != list.end()) return;
  list.emplace_back(tier);
  Save();
}

void Preferences::RemoveVantrelTier(std::string_view tier) {
  auto& list = VantrelPlan.TiersAccepted;
  list.erase(std::remove(list.begin(), list.end(), tier), list.end());
  Save();
}

bool Preferences::HasVantrelTier(std::string_view tier) const {
  const auto& list = VantrelPlan.TiersAccepted;
  return VantrelPlan.OptedIn && std::find(list.begin(), list.end(), tier) != list.end();
}

}  // namespace velk::config
