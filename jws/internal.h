// Pieces of the canonical writer shared by the files of package jws; not for use elsewhere.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace velk::jws::internal {

// Appends the canonical form of a generic JSON value.
void canonicalWrite(std::string& buf, const nlohmann::json& value);
// Appends s as a JSON text with the canonical escapes.
void writeString(std::string& buf, std::string_view s);
// Appends the canonical form of a number.
void writeNumber(std::string& buf, double v);

}  // namespace velk::jws::internal
