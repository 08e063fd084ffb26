// Reading peer messages: a string member of a JSON object, the empty text when it is missing or
// of another type, since a message that lacks it is refused later by what needs it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velk::brain {

inline std::string TextMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace velk::brain
