// The one reader of JSON that comes from outside the process: request bodies, peer messages,
// files written by others. Before the parser sees a byte, one pass over the text measures how
// deeply it nests, without allocating, so that a body of nested brackets is refused at the cost
// of reading it once instead of building a tree of a million levels.
//
// The nesting limit is process-wide (64 levels unless set); the daemon sets it once at start
// from its settings. The functions are safe for concurrent use.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/base/error.h"

namespace velk {

// The error of a text nested deeper than the limit; its message is "JSON nested too deeply".
inline const Sentinel ErrJSONTooDeep{"JSON nested too deeply"};

inline constexpr int kDefaultJSONMaxDepth = 64;

// Sets the nesting limit; values below 1 restore the default.
void SetJSONMaxDepth(int depth) noexcept;
int JSONMaxDepth() noexcept;

// The deepest nesting of arrays and objects in text (0 for a scalar), counting brackets outside
// strings only; it stops counting once max is passed and returns max + 1. Never fails: text
// that is not JSON is measured as far as its brackets go.
int JSONDepth(std::string_view text, int max) noexcept;

// The parsed text. Throws Error(ErrJSONTooDeep) when it nests deeper than the limit, and
// nlohmann::json::parse_error for text that is not JSON (invalid UTF-8 included).
nlohmann::json ParseJSON(std::string_view text);
nlohmann::ordered_json ParseOrderedJSON(std::string_view text);
// As ParseJSON, but a discarded value (is_discarded()) instead of either error: for peer
// messages, which are dropped whatever is wrong with them.
nlohmann::json ParseJSONOrDiscard(std::string_view text);
// For request bodies: a discarded value for text that is not JSON, but Error(ErrJSONTooDeep)
// for text nested too deeply, so that the caller is told why (the daemon answers it 400).
nlohmann::json ParseJSONBody(std::string_view text);

}  // namespace velk
