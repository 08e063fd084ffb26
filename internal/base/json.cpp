#include "internal/base/json.h"

#include <atomic>

namespace velk {
namespace {

std::atomic<int> maxDepth{kDefaultJSONMaxDepth};

void checkDepth(std::string_view text) {
  const int max = JSONMaxDepth();
  if (JSONDepth(text, max) > max) throw Error(ErrJSONTooDeep);
}

}  // namespace

void SetJSONMaxDepth(int depth) noexcept {
  maxDepth.store(depth < 1 ? kDefaultJSONMaxDepth : depth);
}

int JSONMaxDepth() noexcept { return maxDepth.load(std::memory_order_relaxed); }

int JSONDepth(std::string_view text, int max) noexcept {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i++;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > max) return max + 1;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) depth--;
        break;
      default:
        break;
    }
  }
  return deepest;
}

nlohmann::json ParseJSON(std::string_view text) {
  checkDepth(text);
  return nlohmann::json::parse(text);
}

nlohmann::ordered_json ParseOrderedJSON(std::string_view text) {
  checkDepth(text);
  return nlohmann::ordered_json::parse(text);
}

nlohmann::json ParseJSONOrDiscard(std::string_view text) {
  const int max = JSONMaxDepth();
  if (JSONDepth(text, max) > max) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

nlohmann::json ParseJSONBody(std::string_view text) {
  checkDepth(text);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace velk
