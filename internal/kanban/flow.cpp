// The test seam over the card operations, the runtime aborter, iteration exhaustion, and the
// redaction of secrets before they are stored.
#include <re2/re2.h>

#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {
namespace {

struct secretPattern {
  const char* name;
  std::unique_ptr<RE2> re;
};

// Compiled once. A key block runs from its typed BEGIN line to the END line, or to the end of
// the text when it was cut off before it.
const std::vector<secretPattern>& secretPatterns() {
  static const std::vector<secretPattern> p = [] {
    std::vector<secretPattern> v;
    v.push_back(
        {"openssh-priv", std::make_unique<RE2>("(?s)-----BEGIN [A-Z ]+PRIVATE KEY-----.*?"
                                               "(?:-----END [A-Z ]*PRIVATE KEY-----|\\z)")});
    v.push_back({"aws-key", std::make_unique<RE2>("\\bAKIA[A-Z0-9]{16}\\b")});
    return v;
  }();
  return p;
}

void redactInto(nlohmann::json& v, std::vector<bool>& hit) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    const auto& pats = secretPatterns();
    for (size_t i = 0; i < pats.size(); ++i) {
      if (RE2::GlobalReplace(&s, *pats[i].re, "[redacted]") > 0) hit[i] = true;
    }
    return;
  }
  if (v.is_object() || v.is_array()) {
    for (auto& e : v) redactInto(e, hit);
  }
}

std::vector<std::string> names(const std::vector<bool>& hit) {
  std::vector<std::string> out;
  for (size_t i = 0; i < hit.size(); ++i) {
    if (hit[i]) out.emplace_back(secretPatterns()[i].name);
  }
  return out;
}

// The retry limit of a stored spec: its max_retries when above 0, else 2.
int iterExhaustedMaxRetries(std::string_view spec_json) {
  auto spec = DecodeStoredSpec(spec_json);
  if (spec && spec->MaxRetries > 0) return spec->MaxRetries;
  return 2;
}

}  // namespace

std::vector<std::string> RedactSecrets(std::string& text) {
  nlohmann::json v = std::move(text);
  auto out = RedactSecretsJSON(v);
  text = std::move(v.get_ref<std::string&>());
  return out;
}

std::vector<std::string> RedactSecretsJSON(nlohmann::json& value) {
  std::vector<bool> hit(secretPatterns().size(), false);
  redactInto(value, hit);
  return names(hit);
}

void Manager::SetCardFlow(std::shared_ptr<CardFlow> flow) {
  std::lock_guard lock(mu_);
  flow_ = std::move(flow);
}

std::shared_ptr<CardFlow> Manager::flow() const {
  std::lock_guard lock(mu_);
  return flow_;
}

void Manager::SetRunAborter(RunAborter aborter) {
  std::lock_guard lock(mu_);
  aborter_ = aborter ? std::make_shared<const RunAborter>(std::move(aborter)) : nullptr;
}

void Manager::AbortRuntimes(const std::string& task_id, const std::vector<int64_t>& run_ids,
                            const std::string& reason) const {
  if (run_ids.empty()) return;
  std::shared_ptr<const RunAborter> aborter;
  {
    std::lock_guard lock(mu_);
    aborter = aborter_;
  }
  if (aborter) (*aborter)(task_id, run_ids, reason);
}

void Manager::MarkIterExhausted(std::string_view task_id, int64_t run_id) {
  if (task_id.empty()) throw Error("MarkIterExhausted: task_id required");
  std::optional<store::sql::Row> row;
  try {
    row = db_.QueryRow(
        "SELECT column_key, COALESCE(spec_json, ''), failure_count FROM tasks WHERE id = ?",
        task_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("MarkIterExhausted lookup", e);
  }
  if (!row) throw Error(ErrNotFound);
  const std::string column = row->Text(0), spec = row->Text(1);
  const int64_t count = row->Int(2) + 1;
  if (column == "in_progress") {
    try {
      MoveColumn(
          MoveColumnReq{.TaskID = std::string(task_id),
                        .ToColumn = "blocked",
                        .Mover = "system",
                        .Reason = "iter_exhausted: worker hit max-turns without submitting"});
    } catch (const std::exception& e) {
      throw Error::Wrap("MarkIterExhausted move", e);
    }
  }
  try {
    db_.Exec("UPDATE tasks SET failure_count = failure_count + 1 WHERE id = ?", task_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("MarkIterExhausted inc failure_count", e);
  }
  try {
    AppendEvent(task_id, "card.iter_exhausted", "system",
                nlohmann::json{{"run_id", run_id}, {"failure_count", count}});
  } catch (const std::exception& e) {
    throw Error::Wrap("MarkIterExhausted event", e);
  }
  const int limit = iterExhaustedMaxRetries(spec);
  if (count <= limit) return;
  try {
    AppendEvent(
        task_id, "card.max_retries_exceeded", "system",
        nlohmann::json{{"run_id", run_id}, {"failure_count", count}, {"max_retries", limit}});
  } catch (const std::exception& e) {
    throw Error::Wrap("MarkIterExhausted max-retries event", e);
  }
}

}  // namespace velk::kanban
