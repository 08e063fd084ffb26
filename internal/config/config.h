// Package config: where the node keeps its files and how it is set up.
//
// The data folder, the settings record `Config` with its built-in defaults, `config.json` in the
// data folder, the VELMORA_* environment overrides and the one automatic decision taken while
// loading (a node without a public IPv4 address is privately reachable). Every function reads the
// file and the environment afresh; nothing is cached between calls.
//
// Thread-safety: the free functions are safe for concurrent use (they may race on the files, not
// on memory). A `Config` is a plain value: copy it freely, but do not change one copy from two
// threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::config {

// The IPv6 mesh overlay (JSON key "overlay").
struct OverlayConfig {
  bool Enabled = true;
  int ListenPort = 0;  // 0: the overlay picks its own
  std::vector<std::string> StaticPeers;
  std::vector<std::string> Orgs;
  std::string IsolationMode = "off";  // "off", "loose" or "strict"

  bool operator==(const OverlayConfig&) const = default;
};

// Resource quota (JSON key "quota"). Only StorageMB is enforced, by the content store; the rest
// is kept and written back.
struct QuotaConfig {
  int StorageMB = 500;
  int BandwidthKbps = 1024;
  int IntelligencePct = 10;
  bool RelayEnabled = true;
  bool PinRemote = true;

  bool operator==(const QuotaConfig&) const = default;
};

// Bounds of what the local API and the node accept from outside (JSON key "limits"); every
// member has its default, and only those that differ are written back.
struct LimitsConfig {
  int JSONMaxDepth = 64;              // "json_max_depth": nesting of any JSON read from outside
  int APIHeaderTimeoutSeconds = 5;    // "api_header_timeout_seconds": each request's header
  int DMMaxBytes = 64 << 10;          // "dm_max_bytes": one direct message sent from here
  int DMPerMinute = 60;               // "dm_per_minute": direct messages one token sends
  int OutboxMaxPerRecipient = 200;    // "outbox_max_per_recipient": queued for one peer
  int OutboxMaxTotal = 2000;          // "outbox_max_total": queued for all peers
  int LogMaxBytes = 50 << 20;         // "log_max_bytes": daemon.log rotates past it
  int LogKeepFiles = 2;               // "log_keep_files": rotated generations kept
  int LogRepeatIntervalSeconds = 10;  // "log_repeat_interval_seconds": repeated lines
  int LogRepeatBurst = 10;            // "log_repeat_burst": lines of one kind per interval
  int NameRecordsMax = 10000;         // "name_records_max": name records kept from peers
  int CardsMax = 10000;               // "cards_max": agent cards kept from peers
  int DMReceivedMax = 50000;          // "dm_received_max": received direct messages kept
  int DMReceivedPerSender = 10000;    // "dm_received_per_sender": kept from one sender
  int TriggerHistoryDays = 30;        // "trigger_history_days": wake-up history kept

  bool operator==(const LimitsConfig&) const = default;
};

// The network's default bootstrap node, dialled when neither the file nor the environment names
// other peers.
inline constexpr const char* kDefaultBootstrapPeer =
    "/dns4/bootstrap.velmora.network/tcp/4001/p2p/"
    "12D3KooWGTM3CnrNo2oawGYejDqzxzB4oZWpa4faj6WmjdhjryiR";

// The node's settings. A default-constructed Config holds the built-in defaults.
//
// A Config returned by Load remembers what the file held, so that Save writes the file's values
// plus the fields the caller changed since, and never the values that loading derived (the
// environment overrides and the automatic ForcePrivate decision).
struct Config {
  std::vector<std::string> ListenAddrs = {"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001",
                                          "/ip4/0.0.0.0/udp/4001/quic-v1",
                                          "/ip6/::/udp/4001/quic-v1", "/ip4/0.0.0.0/tcp/4002/ws"};
  std::vector<std::string> AnnounceAddrs;
  std::vector<std::string> BootstrapPeers = {kDefaultBootstrapPeer};
  int MaxConnections = 200;  // high-water mark; the low-water mark is half of it
  bool RelayEnabled = true;
  bool ForcePrivate = false;
  bool ForcePublic = false;
  bool PreferRelay = false;
  bool WebRTCDirectEnabled = false;
  int APIPort = 3998;
  std::vector<std::string> TopicsAutoJoin = {"/velk/ans", "/velk/echo"};
  OverlayConfig Overlay;
  QuotaConfig Quota;
  LimitsConfig Limits;
  std::optional<bool> MDNSEnabled;  // absent means on
  std::string DataDirOverride;      // never read from or written to the file
  std::vector<std::string> SvcRemoteAllowlist;
  // "pithcase_exec_peers": the peer IDs allowed to run execution-manifest steps on this node;
  // empty means none.
  std::vector<std::string> PithcaseExecPeers;
  // "seed_urls": the HTTPS seed-list URLs the watchdog falls back on; absent means the built-in
  // one. An empty list turns the seed list off (nothing is fetched).
  std::optional<std::vector<std::string>> SeedURLs;
  // "api_max_connections": connections the local API serves at once; past it a new
  // connection gets 503. Absent means 512.
  std::optional<int> APIMaxConnections;
  std::string DefaultTaskScope;
  // What the node takes from its peers' task messages: "task_open_per_publisher" open tasks
  // of one publisher key stored here (absent: 1000), "task_created_per_hour" new tasks of one
  // key an hour (1000), "task_new_accounts_per_minute" accounts of unknown DIDs a minute (120).
  std::optional<int> TaskOpenPerPublisher, TaskCreatedPerHour, TaskNewAccountsPerMinute;
  bool LeanEnabled = false;
  std::string LeanMode;

  // The LAN discovery switch: MDNSEnabled when present, otherwise true.
  bool MDNSEnabledOrDefault() const { return MDNSEnabled.value_or(true); }
  size_t APIMaxConnectionsOrDefault() const {
    return static_cast<size_t>(APIMaxConnections.value_or(512));
  }

  // Writes the settings to ConfigPath() (folder 0700, file 0600) through a temporary file and a
  // rename, so a crash leaves the old or the new file. Throws velk::Error on failure; the file is
  // then unchanged.
  void Save() const;

  // The settings in force as JSON (two-space indent, keys in field order, the same omissions as
  // the file). DataDirOverride is never part of it.
  std::string Marshal() const;

  // Field-by-field equality of the settings; what Load remembered is not compared.
  bool operator==(const Config& other) const;

  struct Origin;  // what the file held and what Load handed out; defined in config.cpp

 private:
  friend Config Load();
  friend Config LoadEffective() noexcept;
  mutable std::shared_ptr<const Origin> origin_;
};

// Also true for no record at all.
inline bool MDNSEnabledOrDefault(const Config* cfg) {
  return cfg == nullptr || cfg->MDNSEnabledOrDefault();
}

// The data folder: $VELMORA_DATA_DIR verbatim when set and not empty; "/opt/data/.velk" inside a
// container that has /opt/data; otherwise "<home>/.velk" (".velk" when there is no home). Never
// fails.
std::string DataDir();

// The data folder of a process whose environment has these two values (nullptr when unset),
// by the rule of DataDir(), which is DataDirFor($VELMORA_DATA_DIR, $HOME). Never fails.
std::string DataDirFor(const char* velmora_data_dir, const char* home);

// DataDir() joined with "config.json".
std::string ConfigPath();

// The file's settings over the defaults, then the environment overrides. A missing file is not
// an error (the defaults apply). Throws velk::Error when the file cannot be read or decoded; the
// message names the file and what is wrong. Keys are matched exactly; unknown keys are ignored;
// a known key holding a value of the wrong type is an error.
Config Load();

// Load(), or the defaults with the environment overrides when Load fails. Never fails.
Config LoadEffective() noexcept;

}  // namespace velk::config
