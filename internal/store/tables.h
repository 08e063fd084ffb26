// Read-only lookup tables shared by several table families: outbox lifetimes, the reference
// pattern of cognitive units and the anchor namespaces. Built on first use (thread-safe static
// initialisation) and never changed, so any thread may read them without a lock.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace velk::store {

// How long a new outbox entry of msg_type lives: "dm" and "attest" 7 days, "task" and "credit"
// 30 days, any other type 7 days.
std::chrono::seconds OutboxLifetime(std::string_view msg_type);

// The text and compiled form of the pattern that finds cognitive-unit references in text.
inline constexpr std::string_view kCogRefPattern = R"(\bcog:[a-z]+:[a-zA-Z0-9_:.\-]{1,256})";
const re2::RE2& CogRefPattern();

// Anchor namespaces and the prefix an anchor URI of each must carry ("custom": empty).
const std::map<std::string, std::string, std::less<>>& AnchorNamespacePrefixes();

// The URI format of an anchor namespace, or nullptr for a namespace without one ("custom") or
// an unknown namespace.
const re2::RE2* AnchorURIPattern(std::string_view ns);

}  // namespace velk::store
