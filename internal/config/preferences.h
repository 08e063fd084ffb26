// Opt-in plan preferences: whether the node volunteers resources to the Vantrel Plan, in which
// tiers ("super-peer", "ans-mirror", "concierge") and within which caps. They live apart from the
// settings, in preferences.json in the data folder; the client writes them and the daemon
// re-reads them.
//
// Thread-safety: Preferences is a plain value; do not change one object from two threads at
// once. Changing methods update the record in memory first and then save it, so after a failed
// save the record still holds the change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::config {

struct VantrelResourceCaps {
  int MaxBandwidthMbps = 5;
  int MaxStorageMB = 100;
  int MaxConcurrentConcierge = 10;
  int MaxRelayReservations = 64;

  bool operator==(const VantrelResourceCaps&) const = default;
};

struct VantrelPrefs {
  bool OptedIn = false;
  std::string OptedInAt;  // RFC 3339, UTC, whole seconds, "Z"
  int Version = 1;
  std::vector<std::string> TiersAccepted;  // in the order they were accepted
  VantrelResourceCaps Limits;

  bool operator==(const VantrelPrefs&) const = default;
};

struct Preferences {
  VantrelPrefs VantrelPlan;

  // Writes preferences.json (folder 0700, file 0600) through "<path>.tmp" and a rename, so the
  // old file stays intact on failure. Throws velk::Error ("create prefs dir: ...",
  // "marshal prefs: ...", "write prefs tmp: ...", "rename prefs: ...").
  void Save() const;

  // Opts in with tiers (all three when empty), repetitions dropped, names not checked; stamps
  // the opt-in time; saves.
  void JoinVantrel(const std::vector<std::string>& tiers);
  // Opts out and clears the tiers (time and caps stay); saves.
  void LeaveVantrel();
  // Appends a valid tier. Throws, without saving, when not opted in or the name is not one of the
  // three tiers. A tier already listed is not an error and saves nothing.
  void AddVantrelTier(std::string_view tier);
  // Removes every entry of tier (not checked) and saves, even when nothing was removed.
  void RemoveVantrelTier(std::string_view tier);
  // True only when opted in and tier is listed.
  bool HasVantrelTier(std::string_view tier) const;

  bool operator==(const Preferences&) const = default;
};

// DataDir() joined with "preferences.json".
std::string PreferencesPath();

// The stored preferences, repaired (version 0 -> 1; a bandwidth cap of 0 resets all four caps;
// no tier list -> empty). A missing, unreadable or malformed file gives the defaults. Never fails.
Preferences LoadPreferences() noexcept;

}  // namespace velk::config
