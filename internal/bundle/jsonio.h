// Reading and writing of the bundle records' JSON: members that are missing or null keep their
// empty values, and optional members are written only when they are not empty.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velk::bundle::jsonio {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// Sets out from j[key] when present and not null; throws on a value of the wrong type.
template <class T>
void Take(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

template <class T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return v.empty();
  }
}

// Writes key only when v is not empty (false, zero, "", [] or {}).
template <class T>
void Put(ordered_json& o, const char* key, const T& v) {
  if (!Empty(v)) o[key] = v;
}

// A list written always, as null when it is empty.
template <class T>
void PutList(ordered_json& o, const char* key, const T& v) {
  if (v.empty()) {
    o[key] = nullptr;
  } else {
    o[key] = v;
  }
}

inline ordered_json Ordered(const json& j) { return ordered_json::parse(j.dump()); }

// The member as an object to read from; an empty object when missing or null.
inline const json& Obj(const json& j, const char* key) {
  static const json kEmpty = json::object();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return kEmpty;
  if (!it->is_object())
    throw json::type_error::create(302, std::string(key) + " must be an object", nullptr);
  return *it;
}

inline bool Has(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

}  // namespace velk::bundle::jsonio
