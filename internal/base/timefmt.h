// Time stamps as the system writes them: RFC 3339 in UTC with whole seconds and the zone letter
// Z ("2026-12-15T05:59:00Z").
#pragma once

#include <chrono>
#include <string>

namespace velk {

std::string FormatRFC3339(std::chrono::system_clock::time_point t);
inline std::string NowRFC3339() { return FormatRFC3339(std::chrono::system_clock::now()); }

}  // namespace velk
