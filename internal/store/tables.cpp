#include "internal/store/tables.h"

#include <re2/re2.h>

#include <memory>

namespace velk::store {

using namespace std::chrono_literals;

std::chrono::seconds OutboxLifetime(std::string_view msg_type) {
  static const std::map<std::string, std::chrono::seconds, std::less<>> kLifetimes = {
      {"dm", 7 * 24h}, {"task", 30 * 24h}, {"credit", 30 * 24h}, {"attest", 7 * 24h}};
  auto it = kLifetimes.find(msg_type);
  return it == kLifetimes.end() ? std::chrono::seconds(7 * 24h) : it->second;
}

const re2::RE2& CogRefPattern() {
  static const re2::RE2 kPattern{re2::StringPiece(kCogRefPattern.data(), kCogRefPattern.size())};
  return kPattern;
}

const std::map<std::string, std::string, std::less<>>& AnchorNamespacePrefixes() {
  static const std::map<std::string, std::string, std::less<>> kPrefixes = {
      {"wikidata", "wikidata:"},     {"doi", "doi:"},   {"arxiv", "arxiv:"},
      {"schema.org", "schema.org/"}, {"oasf", "oasf:"}, {"custom", ""}};
  return kPrefixes;
}

const re2::RE2* AnchorURIPattern(std::string_view ns) {
  static const auto* kPatterns = [] {
    auto* m = new std::map<std::string, std::unique_ptr<re2::RE2>, std::less<>>();
    const std::pair<const char*, const char*> kTexts[] = {
        {"wikidata", R"(^wikidata:[QPL]\d+$)"},
        {"doi", R"(^doi:10\.\d{4,}/\S+$)"},
        {"arxiv", R"(^arxiv:\d{4}\.\d{4,}(v\d+)?$)"},
        {"schema.org", R"(^schema\.org/[A-Za-z][A-Za-z0-9]*$)"},
        {"oasf", R"(^oasf:\S+$)"},
    };
    for (const auto& [name, text] : kTexts) m->emplace(name, std::make_unique<re2::RE2>(text));
    return m;
  }();
  auto it = kPatterns->find(ns);
  return it == kPatterns->end() ? nullptr : it->second.get();
}

}  // namespace velk::store
