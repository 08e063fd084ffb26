// Internal to the template library: the row forms of templates and the operations that run
// inside a caller's transaction under the store's exclusive lock (they take no lock and never
// call the locking operations, since the lock is not re-entrant).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/templates.h"
#include "internal/store/sqlite.h"

namespace velk::knowledge::rows {

inline constexpr const char* kTemplateColumns =
    "id, intent, intent_norm, description, version, slots_json, edges_json, source_dags_json, "
    "confidence, usage_count, success_rate, tags_json, intents_i18n, created_at, updated_at";

// Lenient readers of stored JSON: a member of another type reads as empty.
std::string text(const nlohmann::json& j, const char* key);
std::vector<std::string> texts(const nlohmann::json& j);
std::vector<std::string> texts(const nlohmann::json& j, const char* key);
std::map<std::string, std::string> textMap(const nlohmann::json& j);
// A column's JSON, discarded when it does not parse.
nlohmann::json column(const std::string& text);
std::vector<TemplateSlot> slots(const nlohmann::json& j);
std::vector<TemplateEdge> edges(const nlohmann::json& j);

// The 15 columns of kTemplateColumns, in that order.
SubgraphTemplate scanTemplate(const store::sql::Row& r);
// The row and its full-text row; the database's error (a taken id: the uniqueness error).
void insertTemplateUnlocked(store::sql::Tx& tx, const SubgraphTemplate& t);
void updateTemplateUnlocked(store::sql::Tx& tx, const SubgraphTemplate& t);
std::optional<SubgraphTemplate> getTemplateUnlocked(store::sql::Tx& tx, std::string_view id);
std::vector<SubgraphTemplate> listTemplatesUnlocked(store::sql::Tx& tx);
// Appends a version-log row; a failure is ignored.
void logTemplateVersion(store::sql::Tx& tx, std::string_view id, int64_t version,
                        std::string_view source);

}  // namespace velk::knowledge::rows
