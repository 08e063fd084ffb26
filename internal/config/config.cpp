#include "internal/config/config.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/config/config_internal.h"

namespace velk::config {

using ojson = nlohmann::ordered_json;

// What the file held (defaults where it was silent), the record Load handed out, and the file's
// raw object so that keys this version does not know survive a Save.
struct Config::Origin {
  Config file;
  Config loaded;
  ojson raw = ojson::object();
};

namespace {

// ---- decoding -------------------------------------------------------------------------------

[[noreturn]] void wrongType(const std::string& key, std::string_view want, const ojson& got) {
  throw Errorf("key {} must be {}, not {}", Quote(key), want, got.type_name());
}

void decodeBool(const ojson& obj, const std::string& prefix, const char* name, bool& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_boolean()) wrongType(prefix + name, "a boolean", *it);
  out = it->get<bool>();
}

void decodeOptBool(const ojson& obj, const std::string& prefix, const char* name,
                   std::optional<bool>& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  if (!it->is_boolean()) wrongType(prefix + name, "a boolean", *it);
  out = it->get<bool>();
}

void decodeInt(const ojson& obj, const std::string& prefix, const char* name, int& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return;
  const std::string key = prefix + name;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT_MAX)) throw Errorf("key {} is out of range", Quote(key));
    out = static_cast<int>(v);
    return;
  }
  if (!it->is_number_integer()) wrongType(key, "an integer", *it);
  auto v = it->get<int64_t>();
  if (v < INT_MIN || v > INT_MAX) throw Errorf("key {} is out of range", Quote(key));
  out = static_cast<int>(v);
}

constexpr int kMaxPort = 65535;

// A TCP or UDP port: 1 to 65535, or also 0 where the setting documents 0 as "pick one". A
// value past that would be cut to 16 bits by the socket layer and listen somewhere else.
void decodePort(const ojson& obj, const std::string& prefix, const char* name, int& out,
                bool zero_picks) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return;
  const std::string key = prefix + name;
  if (!it->is_number_integer()) wrongType(key, "an integer", *it);
  const int lowest = zero_picks ? 0 : 1;
  bool fits;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    fits = v >= static_cast<uint64_t>(lowest) && v <= kMaxPort;
  } else {
    auto v = it->get<int64_t>();
    fits = v >= lowest && v <= kMaxPort;
  }
  if (!fits) {
    throw Errorf("key {} is out of range: a port is from {} to {}, not {}", Quote(key), lowest,
                 kMaxPort, it->dump());
  }
  out = static_cast<int>(it->get<int64_t>());
}

void decodeString(const ojson& obj, const std::string& prefix, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) wrongType(prefix + name, "a string", *it);
  out = it->get<std::string>();
}

// A list in the file replaces the default as a whole; null gives no list.
void decodeList(const ojson& obj, const std::string& prefix, const char* name,
                std::vector<std::string>& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return;
  const std::string key = prefix + name;
  if (it->is_null()) {
    out.clear();
    return;
  }
  if (!it->is_array()) wrongType(key, "an array of strings", *it);
  std::vector<std::string> list;
  for (size_t i = 0; i < it->size(); ++i) {
    const ojson& v = (*it)[i];
    if (v.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!v.is_string()) wrongType(fmt::format("{}[{}]", key, i), "a string", v);
    list.push_back(v.get<std::string>());
  }
  out = std::move(list);
}

// The nested object of name, or nullptr when it is absent or null.
const ojson* nestedObject(const ojson& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) wrongType(name, "an object", *it);
  return &*it;
}

void decodeOverlay(const ojson& obj, OverlayConfig& o) {
  const std::string p = "overlay.";
  decodeBool(obj, p, "enabled", o.Enabled);
  decodePort(obj, p, "listen_port", o.ListenPort, /*zero_picks=*/true);
  decodeList(obj, p, "static_peers", o.StaticPeers);
  decodeList(obj, p, "orgs", o.Orgs);
  decodeString(obj, p, "isolation_mode", o.IsolationMode);
}

void decodeQuota(const ojson& obj, QuotaConfig& q) {
  const std::string p = "quota.";
  decodeInt(obj, p, "storage_mb", q.StorageMB);
  decodeInt(obj, p, "bandwidth_kbps", q.BandwidthKbps);
  decodeInt(obj, p, "intelligence_pct", q.IntelligencePct);
  decodeBool(obj, p, "relay_enabled", q.RelayEnabled);
  decodeBool(obj, p, "pin_remote", q.PinRemote);
}

// The keys of "limits" and the members they set, read and written by one list.
constexpr std::pair<const char*, int LimitsConfig::*> kLimitKeys[] = {
    {"json_max_depth", &LimitsConfig::JSONMaxDepth},
    {"api_header_timeout_seconds", &LimitsConfig::APIHeaderTimeoutSeconds},
    {"dm_max_bytes", &LimitsConfig::DMMaxBytes},
    {"dm_per_minute", &LimitsConfig::DMPerMinute},
    {"outbox_max_per_recipient", &LimitsConfig::OutboxMaxPerRecipient},
    {"outbox_max_total", &LimitsConfig::OutboxMaxTotal},
    {"log_max_bytes", &LimitsConfig::LogMaxBytes},
    {"log_keep_files", &LimitsConfig::LogKeepFiles},
    {"log_repeat_interval_seconds", &LimitsConfig::LogRepeatIntervalSeconds},
    {"log_repeat_burst", &LimitsConfig::LogRepeatBurst},
    {"name_records_max", &LimitsConfig::NameRecordsMax},
    {"cards_max", &LimitsConfig::CardsMax},
    {"dm_received_max", &LimitsConfig::DMReceivedMax},
    {"dm_received_per_sender", &LimitsConfig::DMReceivedPerSender},
    {"trigger_history_days", &LimitsConfig::TriggerHistoryDays},
};

// Every limit is a count or a size: zero or less would switch the bound off or stop the node.
void decodeLimits(const ojson& obj, LimitsConfig& l) {
  const std::string p = "limits.";
  for (const auto& [name, member] : kLimitKeys) {
    decodeInt(obj, p, name, l.*member);
    if (l.*member < 1) throw Errorf("key {} must be at least 1", Quote(p + name));
  }
}

// Only the limits that differ from their defaults are written.
ojson encodeLimits(const LimitsConfig& l) {
  const LimitsConfig d;
  ojson j = ojson::object();
  for (const auto& [name, member] : kLimitKeys) {
    if (l.*member != d.*member) j[name] = l.*member;
  }
  return j;
}

void decodeConfig(const ojson& obj, Config& c) {
  const std::string p;
  decodeList(obj, p, "listen_addrs", c.ListenAddrs);
  decodeList(obj, p, "announce_addrs", c.AnnounceAddrs);
  decodeList(obj, p, "bootstrap_peers", c.BootstrapPeers);
  decodeInt(obj, p, "max_connections", c.MaxConnections);
  decodeBool(obj, p, "relay_enabled", c.RelayEnabled);
  decodeBool(obj, p, "force_private", c.ForcePrivate);
  decodeBool(obj, p, "force_public", c.ForcePublic);
  decodeBool(obj, p, "prefer_relay", c.PreferRelay);
  decodeBool(obj, p, "webrtc_direct_enabled", c.WebRTCDirectEnabled);
  decodePort(obj, p, "api_port", c.APIPort, /*zero_picks=*/false);
  decodeList(obj, p, "topics_auto_join", c.TopicsAutoJoin);
  if (const ojson* o = nestedObject(obj, "overlay")) decodeOverlay(*o, c.Overlay);
  if (const ojson* q = nestedObject(obj, "quota")) decodeQuota(*q, c.Quota);
  if (const ojson* l = nestedObject(obj, "limits")) decodeLimits(*l, c.Limits);
  decodeOptBool(obj, p, "mdns_enabled", c.MDNSEnabled);
  decodeList(obj, p, "svc_remote_allowlist", c.SvcRemoteAllowlist);
  decodeList(obj, p, "pithcase_exec_peers", c.PithcaseExecPeers);
  if (auto it = obj.find("seed_urls"); it != obj.end()) {
    if (it->is_null()) {
      c.SeedURLs.reset();
    } else {
      std::vector<std::string> urls;
      decodeList(obj, p, "seed_urls", urls);
      c.SeedURLs = std::move(urls);
    }
  }
  if (auto it = obj.find("api_max_connections"); it != obj.end() && !it->is_null()) {
    int n = 0;
    decodeInt(obj, p, "api_max_connections", n);
    if (n < 1) throw Errorf("key {} must be at least 1", Quote(p + "api_max_connections"));
    c.APIMaxConnections = n;
  }
  decodeString(obj, p, "default_task_scope", c.DefaultTaskScope);
  for (auto [key, field] :
       {std::pair{"task_open_per_publisher", &c.TaskOpenPerPublisher},
        std::pair{"task_created_per_hour", &c.TaskCreatedPerHour},
        std::pair{"task_new_accounts_per_minute", &c.TaskNewAccountsPerMinute}}) {
    if (auto it = obj.find(key); it != obj.end() && !it->is_null()) {
      int n = 0;
      decodeInt(obj, p, key, n);
      if (n < 1) throw Errorf("key {} must be at least 1", Quote(p + key));
      *field = n;
    }
  }
  decodeBool(obj, p, "lean_enabled", c.LeanEnabled);
  decodeString(obj, p, "lean_mode", c.LeanMode);
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; users need the rest.
std::string parseErrorText(const std::exception& e) {
  std::string_view msg = e.what();
  if (!msg.empty() && msg.front() == '[') {
    auto end = msg.find("] ");
    if (end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return std::string(msg);
}

// Unknown keys are kept and later copied and written, which recurses once per level; a file
// nested deeper than any settings file needs is refused instead of risking the stack.
constexpr int kMaxNesting = 512;

bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  JSONStructure structure;
  for (char c : text) {
    if (!structure.Outside(c)) continue;
    if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Parses and decodes the file's text over cfg; the raw object is returned for Save.
ojson decodeFile(const std::string& path, const std::string& text, Config& cfg) {
  if (nestedTooDeep(text)) {
    throw Errorf("{}: nested deeper than {} levels", path, kMaxNesting);
  }
  ojson doc;
  try {
    doc = ojson::parse(text);
  } catch (const ojson::exception& e) {
    throw Errorf("{}: {}", path, parseErrorText(e));
  }
  if (doc.is_null()) return ojson::object();
  if (!doc.is_object()) throw Errorf("{}: must hold a JSON object, not {}", path, doc.type_name());
  try {
    decodeConfig(doc, cfg);
  } catch (const Error& e) {
    throw Error::Wrapf(e, "{}: ", path);
  }
  return doc;
}

// ---- encoding -------------------------------------------------------------------------------

ojson listJSON(const std::vector<std::string>& list) {
  ojson arr = ojson::array();
  for (const auto& s : list) arr.push_back(s);
  return arr;
}

// Keys of raw that the encoded object does not have yet, appended in the file's order.
void appendUnknown(ojson& out, const ojson* raw) {
  if (raw == nullptr || !raw->is_object()) return;
  for (auto it = raw->begin(); it != raw->end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();
  }
}

const ojson* rawChild(const ojson* raw, const char* name) {
  if (raw == nullptr || !raw->is_object()) return nullptr;
  auto it = raw->find(name);
  return it == raw->end() ? nullptr : &*it;
}

ojson encodeOverlay(const OverlayConfig& o, const ojson* raw) {
  ojson j = ojson::object();
  j["enabled"] = o.Enabled;
  if (o.ListenPort != 0) j["listen_port"] = o.ListenPort;
  if (!o.StaticPeers.empty()) j["static_peers"] = listJSON(o.StaticPeers);
  if (!o.Orgs.empty()) j["orgs"] = listJSON(o.Orgs);
  if (!o.IsolationMode.empty()) j["isolation_mode"] = o.IsolationMode;
  appendUnknown(j, raw);
  return j;
}

ojson encodeQuota(const QuotaConfig& q, const ojson* raw) {
  ojson j = ojson::object();
  j["storage_mb"] = q.StorageMB;
  j["bandwidth_kbps"] = q.BandwidthKbps;
  j["intelligence_pct"] = q.IntelligencePct;
  j["relay_enabled"] = q.RelayEnabled;
  j["pin_remote"] = q.PinRemote;
  appendUnknown(j, raw);
  return j;
}

std::string encodeConfig(const Config& c, const ojson* raw) {
  ojson j = ojson::object();
  j["listen_addrs"] = listJSON(c.ListenAddrs);
  if (!c.AnnounceAddrs.empty()) j["announce_addrs"] = listJSON(c.AnnounceAddrs);
  j["bootstrap_peers"] = listJSON(c.BootstrapPeers);
  j["max_connections"] = c.MaxConnections;
  j["relay_enabled"] = c.RelayEnabled;
  j["force_private"] = c.ForcePrivate;
  j["force_public"] = c.ForcePublic;
  j["prefer_relay"] = c.PreferRelay;
  j["webrtc_direct_enabled"] = c.WebRTCDirectEnabled;
  j["api_port"] = c.APIPort;
  j["topics_auto_join"] = listJSON(c.TopicsAutoJoin);
  const ojson* raw_overlay = rawChild(raw, "overlay");
  const ojson* raw_quota = rawChild(raw, "quota");
  j["overlay"] = encodeOverlay(c.Overlay, raw_overlay);
  j["quota"] = encodeQuota(c.Quota, raw_quota);
  if (!(c.Limits == LimitsConfig{})) j["limits"] = encodeLimits(c.Limits);
  if (c.MDNSEnabled) j["mdns_enabled"] = *c.MDNSEnabled;
  if (!c.SvcRemoteAllowlist.empty()) j["svc_remote_allowlist"] = listJSON(c.SvcRemoteAllowlist);
  if (!c.PithcaseExecPeers.empty()) j["pithcase_exec_peers"] = listJSON(c.PithcaseExecPeers);
  if (c.SeedURLs) j["seed_urls"] = listJSON(*c.SeedURLs);
  if (c.APIMaxConnections) j["api_max_connections"] = *c.APIMaxConnections;
  if (!c.DefaultTaskScope.empty()) j["default_task_scope"] = c.DefaultTaskScope;
  if (c.TaskOpenPerPublisher) j["task_open_per_publisher"] = *c.TaskOpenPerPublisher;
  if (c.TaskCreatedPerHour) j["task_created_per_hour"] = *c.TaskCreatedPerHour;
  if (c.TaskNewAccountsPerMinute) j["task_new_accounts_per_minute"] = *c.TaskNewAccountsPerMinute;
  if (c.LeanEnabled) j["lean_enabled"] = true;
  if (!c.LeanMode.empty()) j["lean_mode"] = c.LeanMode;
  appendUnknown(j, raw);
  // Invalid UTF-8 in a value is replaced rather than refused, so a save never fails on content.
  return j.dump(2, ' ', false, ojson::error_handler_t::replace);
}

// ---- merging for Save -----------------------------------------------------------------------

template <typename T>
void takeChange(T& out, const T& now, const T& loaded) {
  if (!(now == loaded)) out = now;
}

// The file's values with every field the caller changed since Load laid over them.
Config mergeChanges(const Config& file, const Config& loaded, const Config& now) {
  Config out = file;
  takeChange(out.ListenAddrs, now.ListenAddrs, loaded.ListenAddrs);
  takeChange(out.AnnounceAddrs, now.AnnounceAddrs, loaded.AnnounceAddrs);
  takeChange(out.BootstrapPeers, now.BootstrapPeers, loaded.BootstrapPeers);
  takeChange(out.MaxConnections, now.MaxConnections, loaded.MaxConnections);
  takeChange(out.RelayEnabled, now.RelayEnabled, loaded.RelayEnabled);
  takeChange(out.ForcePrivate, now.ForcePrivate, loaded.ForcePrivate);
  takeChange(out.ForcePublic, now.ForcePublic, loaded.ForcePublic);
  takeChange(out.PreferRelay, now.PreferRelay, loaded.PreferRelay);
  takeChange(out.WebRTCDirectEnabled, now.WebRTCDirectEnabled, loaded.WebRTCDirectEnabled);
  takeChange(out.APIPort, now.APIPort, loaded.APIPort);
  takeChange(out.TopicsAutoJoin, now.TopicsAutoJoin, loaded.TopicsAutoJoin);
  const OverlayConfig &on = now.Overlay, &ol = loaded.Overlay;
  takeChange(out.Overlay.Enabled, on.Enabled, ol.Enabled);
  takeChange(out.Overlay.ListenPort, on.ListenPort, ol.ListenPort);
  takeChange(out.Overlay.StaticPeers, on.StaticPeers, ol.StaticPeers);
  takeChange(out.Overlay.Orgs, on.Orgs, ol.Orgs);
  takeChange(out.Overlay.IsolationMode, on.IsolationMode, ol.IsolationMode);
  const QuotaConfig &qn = now.Quota, &ql = loaded.Quota;
  takeChange(out.Quota.StorageMB, qn.StorageMB, ql.StorageMB);
  takeChange(out.Quota.BandwidthKbps, qn.BandwidthKbps, ql.BandwidthKbps);
  takeChange(out.Quota.IntelligencePct, qn.IntelligencePct, ql.IntelligencePct);
  takeChange(out.Quota.RelayEnabled, qn.RelayEnabled, ql.RelayEnabled);
  takeChange(out.Quota.PinRemote, qn.PinRemote, ql.PinRemote);
  takeChange(out.Limits, now.Limits, loaded.Limits);
  takeChange(out.MDNSEnabled, now.MDNSEnabled, loaded.MDNSEnabled);
  takeChange(out.SvcRemoteAllowlist, now.SvcRemoteAllowlist, loaded.SvcRemoteAllowlist);
  takeChange(out.PithcaseExecPeers, now.PithcaseExecPeers, loaded.PithcaseExecPeers);
  takeChange(out.SeedURLs, now.SeedURLs, loaded.SeedURLs);
  takeChange(out.APIMaxConnections, now.APIMaxConnections, loaded.APIMaxConnections);
  takeChange(out.DefaultTaskScope, now.DefaultTaskScope, loaded.DefaultTaskScope);
  takeChange(out.TaskOpenPerPublisher, now.TaskOpenPerPublisher, loaded.TaskOpenPerPublisher);
  takeChange(out.TaskCreatedPerHour, now.TaskCreatedPerHour, loaded.TaskCreatedPerHour);
  takeChange(out.TaskNewAccountsPerMinute, now.TaskNewAccountsPerMinute,
             loaded.TaskNewAccountsPerMinute);
  takeChange(out.LeanEnabled, now.LeanEnabled, loaded.LeanEnabled);
  takeChange(out.LeanMode, now.LeanMode, loaded.LeanMode);
  return out;
}

// ---- environment and machine ----------------------------------------------------------------

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool envTrue(const std::string& v) { return v == "1" || EqualFoldASCII(v, "true"); }

bool statOK(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

std::optional<std::vector<std::string>> listInterfaceAddrs() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    const struct sockaddr* sa = ifa->ifa_addr;
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
      out.emplace_back(reinterpret_cast<const char*>(&in->sin_addr), 4);
    } else if (sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
      out.emplace_back(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::mutex lister_mu;
InterfaceAddrLister lister_override;

// The 4-byte form of addr, or nullopt for plain IPv6 and anything that is not an IP address.
std::optional<std::array<uint8_t, 4>> ipv4Form(std::string_view addr) {
  std::array<uint8_t, 4> v4{};
  if (addr.size() == 4) {
    std::memcpy(v4.data(), addr.data(), 4);
    return v4;
  }
  if (addr.size() != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (addr[i] != 0) return std::nullopt;
  }
  if (static_cast<uint8_t>(addr[10]) != 0xFF || static_cast<uint8_t>(addr[11]) != 0xFF) {
    return std::nullopt;
  }
  std::memcpy(v4.data(), addr.data() + 12, 4);
  return v4;
}

bool isNonPublicIPv4(const std::array<uint8_t, 4>& b) {
  if (b[0] == 127) return true;                               // loopback
  if (b[0] == 169 && b[1] == 254) return true;                // link-local
  if (b[0] == 10) return true;                                // private
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;        // private 172.16/12
  if (b[0] == 192 && b[1] == 168) return true;                // private
  if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return true;  // shared address space
  return false;
}

}  // namespace

// ---- internals ----------------------------------------------------------------------------

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view piece = TrimSpace(s.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

bool isInContainer() { return statOK("/.dockerenv") || statOK("/run/.containerenv"); }

void setInterfaceAddrListerForTest(InterfaceAddrLister lister) {
  std::lock_guard lock(lister_mu);
  lister_override = std::move(lister);
}

bool hasPublicIPv4(const std::vector<std::string>& addrs) {
  for (const auto& addr : addrs) {
    auto v4 = ipv4Form(addr);
    if (v4 && !isNonPublicIPv4(*v4)) return true;
  }
  return false;
}

bool hasPublicIPv4() {
  InterfaceAddrLister lister;
  {
    std::lock_guard lock(lister_mu);
    lister = lister_override;
  }
  auto addrs = lister ? lister() : listInterfaceAddrs();
  return addrs && hasPublicIPv4(*addrs);
}

void applyEnvOverrides(Config& cfg) {
  if (auto v = envValue("VELMORA_ANNOUNCE_ADDRS"); !v.empty()) cfg.AnnounceAddrs = splitComma(v);
  if (auto v = envValue("VELMORA_BOOTSTRAP_PEERS"); !v.empty()) cfg.BootstrapPeers = splitComma(v);
  if (envTrue(envValue("VELMORA_FORCE_PRIVATE"))) cfg.ForcePrivate = true;
  if (!cfg.ForcePrivate && !cfg.ForcePublic && !hasPublicIPv4()) cfg.ForcePrivate = true;
  if (envTrue(envValue("VELMORA_OVERLAY_ENABLED"))) cfg.Overlay.Enabled = true;
  if (auto v = envValue("VELMORA_OVERLAY_ORGS"); !v.empty()) cfg.Overlay.Orgs = splitComma(v);
  if (auto v = envValue("VELMORA_ISOLATION_MODE"); !v.empty()) cfg.Overlay.IsolationMode = v;
  if (auto v = envValue("VELMORA_SVC_REMOTE_ALLOWLIST"); !v.empty()) {
    cfg.SvcRemoteAllowlist = splitComma(v);
  }
}

Config decodeConfigText(const std::string& path, const std::string& text) {
  Config cfg;
  decodeFile(path, text, cfg);
  return cfg;
}

std::string dataDirFrom(const char* env, bool in_container, bool opt_data_exists,
                        const std::optional<std::string>& home) {
  if (env != nullptr && *env != '\0') return env;
  if (in_container && opt_data_exists) return fs::Join("/opt/data", ".velk");
  if (!home) return ".velk";  // "." joined with ".velk"
  return fs::Join(*home, ".velk");
}

// ---- public interface -----------------------------------------------------------------------

std::string DataDirFor(const char* velmora_data_dir, const char* home) {
  std::optional<std::string> h;
  if (home != nullptr && *home != '\0') h = home;
  const bool in_container = isInContainer();
  return dataDirFrom(velmora_data_dir, in_container, in_container && statOK("/opt/data"), h);
}

std::string DataDir() { return DataDirFor(std::getenv("VELMORA_DATA_DIR"), std::getenv("HOME")); }

std::string ConfigPath() { return fs::Join(DataDir(), "config.json"); }

bool Config::operator==(const Config& o) const {
  auto fields = [](const Config& c) {
    return std::tie(c.ListenAddrs, c.AnnounceAddrs, c.BootstrapPeers, c.MaxConnections,
                    c.RelayEnabled, c.ForcePrivate, c.ForcePublic, c.PreferRelay,
                    c.WebRTCDirectEnabled, c.APIPort, c.TopicsAutoJoin, c.Overlay, c.Quota,
                    c.Limits, c.MDNSEnabled, c.DataDirOverride, c.SvcRemoteAllowlist, c.PithcaseExecPeers, c.SeedURLs,
                    c.APIMaxConnections, c.DefaultTaskScope, c.TaskOpenPerPublisher,
                    c.TaskCreatedPerHour, c.TaskNewAccountsPerMinute, c.LeanEnabled, c.LeanMode);
  };
  return fields(*this) == fields(o);
}

std::string Config::Marshal() const { return encodeConfig(*this, nullptr); }

void Config::Save() const {
  Config now = *this;
  now.origin_.reset();
  Config out = origin_ ? mergeChanges(origin_->file, origin_->loaded, now) : now;
  const ojson* raw = origin_ ? &origin_->raw : nullptr;

  const std::string path = ConfigPath();
  fs::MkdirAll(fs::Dir(path), 0700);
  const std::string data = encodeConfig(out, raw);
  fs::WriteFileAtomic(path, data, 0600);

  // The file now holds out; later changes are measured against what the caller has now.
  auto next = std::make_shared<Origin>();
  next->file = std::move(out);
  next->loaded = std::move(now);
  if (raw != nullptr) next->raw = *raw;
  origin_ = std::move(next);
}

Config Load() {
  const std::string path = ConfigPath();
  std::optional<std::string> text = fs::ReadFile(path);
  Config cfg;
  auto origin = std::make_shared<Config::Origin>();
  if (text) origin->raw = decodeFile(path, *text, cfg);
  origin->file = cfg;
  applyEnvOverrides(cfg);
  origin->loaded = cfg;
  cfg.origin_ = std::move(origin);
  return cfg;
}

Config LoadEffective() noexcept {
  try {
    return Load();
  } catch (const std::exception&) {
  }
  Config cfg;
  auto origin = std::make_shared<Config::Origin>();
  origin->file = cfg;
  applyEnvOverrides(cfg);
  origin->loaded = cfg;
  cfg.origin_ = std::move(origin);
  return cfg;
}

}  // namespace velk::config
