// The check of a link's href in a task specification document: an absolute URL or a relative
// reference, refused when it holds ASCII control characters, malformed percent escapes, a
// malformed user, host or port, or a relative path whose first segment holds a colon. The
// reasons read as the common URL parsers' do ("parse \"%s\": <reason>").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::protocol {

// nullopt when href parses, else the parser's reason.
std::optional<std::string> CheckURLReference(std::string_view href);

}  // namespace velk::protocol
