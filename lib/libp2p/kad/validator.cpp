#include "lib/libp2p/kad/validator.h"

#include "lib/libp2p/core/error.h"

namespace libp2p::kad {

std::string NamespacedValidator::Namespace(std::string_view key) {
  if (key.size() < 2 || key[0] != '/') return {};
  auto end = key.find('/', 1);
  if (end == std::string_view::npos || end == 1) return {};
  return std::string(key.substr(1, end - 1));
}

const Validator& NamespacedValidator::forKey(const std::string& key) const {
  std::string ns = Namespace(key);
  if (ns.empty()) throw Error(Errc::kOther, "invalid record key");
  auto it = ns_.find(ns);
  if (it == ns_.end() || !it->second) throw Error(Errc::kOther, "invalid record keytype");
  return *it->second;
}

void NamespacedValidator::Validate(const std::string& key, const std::string& value) const {
  forKey(key).Validate(key, value);
}

size_t NamespacedValidator::Select(const std::string& key,
                                   const std::vector<std::string>& values) const {
  if (values.empty()) throw Error(Errc::kOther, "can't select from no values");
  size_t i = forKey(key).Select(key, values);
  return i < values.size() ? i : 0;
}

}  // namespace libp2p::kad
