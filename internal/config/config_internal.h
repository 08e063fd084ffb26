// Internals of the settings package, exposed for its tests and for the preferences file.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/preferences.h"

namespace velk::config {

// Applies the VELMORA_* variables and the force-private rule to cfg, in their fixed order.
void applyEnvOverrides(Config& cfg);

// Splits at ",", trims blanks around each piece and drops empty pieces, keeping the order.
std::vector<std::string> splitComma(std::string_view s);

// True when /.dockerenv or /run/.containerenv can be stat'ed.
bool isInContainer();

// The IP addresses of the machine's interfaces in binary form (4 or 16 bytes each), or nullopt
// when they cannot be listed.
using InterfaceAddrLister = std::function<std::optional<std::vector<std::string>>()>;

// Replaces the interface listing used by hasPublicIPv4(); nullptr restores the real one.
void setInterfaceAddrListerForTest(InterfaceAddrLister lister);

// True when some address, in 4-byte or IPv4-mapped 16-byte form, is neither loopback,
// link-local, private nor shared address space. Plain IPv6 addresses never count.
bool hasPublicIPv4(const std::vector<std::string>& addrs);
// The same over the machine's interfaces; false when they cannot be listed.
bool hasPublicIPv4();

// The data-folder rule over explicit inputs: env is $VELMORA_DATA_DIR (nullptr when unset).
std::string dataDirFrom(const char* env, bool in_container, bool opt_data_exists,
                        const std::optional<std::string>& home);

// The file text decoded over the defaults, without the environment; throws as Load does, naming
// path in the message.
Config decodeConfigText(const std::string& path, const std::string& text);

// The entries of a JSON array document that parse, in order, and what kept the rest from being
// read (none when the whole document read cleanly). A blank text has no entries and no
// problems. Problem texts never quote the document, which may hold secrets.
struct ArrayEntries {
  std::vector<nlohmann::json> Items;
  std::vector<std::string> Problems;
};
ArrayEntries splitJSONArray(std::string_view text);

// preferences.json text decoded and repaired; anything undecodable gives the defaults.
Preferences parsePreferences(const std::string& text) noexcept;

}  // namespace velk::config
