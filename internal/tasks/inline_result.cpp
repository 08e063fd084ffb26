#include "internal/tasks/inline_result.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/bundle/pit.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {
namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kMaxManifestRead = 65536;

bool isDeliverable(const std::string& name) {
  return name == "deliverable.txt" || name.ends_with("/deliverable.txt");
}

}  // namespace

std::string ExtractInlineResult(std::string_view data, const std::string& bundle_hash) {
  if (data.size() < 8 || !bundle::IsValidPit(data)) return {};
  const std::string extracted_at = NowRFC3339();
  std::string title, summary, text;
  bool truncated = false;
  try {
    // Only the head of the manifest and of the deliverable are held; every other byte is
    // inflated past, within the limits, so a bundle that inflates hugely costs no memory.
    bool have_manifest = false, have_text = false;
    bundle::ReadEntryHeads(
        bundle::BytesSource(data),
        [&](const std::string& name) -> size_t {
          if (name == bundle::kManifestName && !have_manifest) return kMaxManifestRead;
          if (isDeliverable(name) && !have_text) return kMaxInlineResult;
          return 0;
        },
        [&](const std::string& name, int64_t size, std::string_view head) {
          if (name == bundle::kManifestName) {
            have_manifest = true;
            // A manifest larger than what is read is not read at all.
            auto j = static_cast<size_t>(size) <= kMaxManifestRead
                         ? velk::ParseJSONOrDiscard(head)
                         : nlohmann::json();
            if (j.is_object() && j.contains("task") && j["task"].is_object()) {
              const auto& task = j["task"];
              if (task.contains("title") && task["title"].is_string()) title = task["title"];
              if (task.contains("summary") && task["summary"].is_string()) {
                summary = task["summary"];
              }
            }
          } else {
            have_text = true;
            truncated = static_cast<size_t>(size) > kMaxInlineResult;
            text = std::string(head);
          }
          return !(have_manifest && have_text);
        });
  } catch (const std::exception&) {
    return {};
  }
  if (text.empty() && summary.empty() && title.empty()) return {};
  ojson out = ojson::object();
  if (!text.empty()) out["result_text"] = text;
  if (!summary.empty()) out["summary"] = summary;
  if (!title.empty()) out["title"] = title;
  if (!text.empty()) out["format"] = "text/plain";
  if (!bundle_hash.empty()) out["bundle_hash"] = bundle_hash;
  out["extracted_at"] = extracted_at;
  out["source"] = "bundle";
  if (truncated) out["truncated"] = true;
  // Invalid UTF-8 in a deliverable is replaced rather than refused.
  return out.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void HydrateInlineResultIfEmpty(TaskStore& st, const std::string& task_id) {
  try {
    auto t = st.FindTask(task_id);
    if (!t || !TrimSpace(t->RunEvidence).empty()) return;
    auto b = st.GetTaskBundle(task_id);
    if (!b || b->first.empty()) return;
    std::string inline_result = ExtractInlineResult(b->first, b->second);
    if (inline_result.empty()) return;
    st.SetTaskRunEvidence(task_id, inline_result);
  } catch (const std::exception& e) {
    log::Linef("[tasks] inline-result stash failed for {}: {}", task_id.substr(0, 8), e.what());
  }
}

}  // namespace velk::tasks
