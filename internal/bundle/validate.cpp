#include "internal/bundle/validate.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/bundle/pit.h"

namespace velk::bundle {
namespace stdfs = std::filesystem;
namespace {

bool isDir(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) throw Errorf("stat {}: {}", p, std::strerror(errno));
  return S_ISDIR(st.st_mode);
}

bool hasPitExtension(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return false;
  return path.substr(dot) == ".pit";
}

std::string readText(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) throw Errorf("open {}: no such file or directory", path);
  return *text;
}

Manifest decode(const std::string& text, const char* context) {
  try {
    return ParseManifest(text);
  } catch (const Error& e) {
    throw Error::Wrap(context, e);
  }
}

Manifest folderManifest(const std::string& dir, const std::string& missing_prefix) {
  std::string text;
  try {
    text = readText((stdfs::path(dir) / kManifestName).string());
  } catch (const Error& e) {
    throw Error::Wrap(missing_prefix, e);
  }
  return decode(text, "invalid pithcase.json");
}

Manifest loadManifestFrom(const std::string& path) {
  if (isDir(path)) return folderManifest(path, "no pithcase.json found");
  if (hasPitExtension(path)) return Inspect(path).Manifest;
  return decode(readText(path), "invalid JSON");
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// Reports only a path whose lookup says it does not exist; other failures add nothing.
bool missing(const std::string& dir, const std::string& rel) {
  struct stat st;
  return stat((stdfs::path(dir) / rel).c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

ValidationResult Validate(const Manifest& m) {
  ValidationResult r;
  if (m.PithcaseVersion.empty()) r.Errors.push_back("Missing required field: pithcase_version");
  static const std::set<std::string> kTypes = {"request", "delivery", "template", "checkpoint",
                                               "partial"};
  if (m.BundleType.empty()) {
    r.Errors.push_back("Missing required field: bundle_type");
  } else if (!kTypes.count(m.BundleType)) {
    r.Errors.push_back(fmt::format(
        "Invalid bundle_type: '{}' (must be request|delivery|template|checkpoint|partial)",
        m.BundleType));
  }
  if (m.ID.empty()) r.Errors.push_back("Missing required field: id");
  const bool request = m.BundleType == "request";
  if (request && m.Task.Title.empty()) r.Errors.push_back("task.title is required");
  if (request && m.Task.Summary.empty()) r.Warnings.push_back("task.summary is empty");
  if (request && m.Tags.SkillsRequired.empty()) {
    r.Warnings.push_back("No skills_required tags — matching will be broad");
  }
  if (m.Credentials) {
    if (m.Credentials->Encryption == "none") {
      r.Warnings.push_back("Credentials are unencrypted — not recommended for production");
    }
    for (const auto& s : m.Credentials->Scopes) {
      if (s.ExpiresAt.empty()) {
        r.Warnings.push_back(fmt::format("Credential '{}' has no expiration", s.Name));
      }
    }
  }
  if (m.Harness && m.Harness->ContextBudgetHint > 0.5) {
    r.Warnings.push_back(
        fmt::format("Context budget hint {:.2f} exceeds recommended 0.4 (40% rule)",
                    m.Harness->ContextBudgetHint));
  }
  return r;
}

std::pair<Manifest, ValidationResult> ValidateFile(const std::string& path) {
  Manifest m = loadManifestFrom(path);
  return {m, Validate(m)};
}

std::pair<Manifest, ValidationResult> Check(const std::string& dir) {
  Manifest m = folderManifest(dir, fmt::format("no pithcase.json found in {}", dir));
  ValidationResult r;
  if (m.Task.Title.empty()) r.Errors.push_back("task.title is empty — agent won't know what to do");
  if (m.Task.Summary.empty()) r.Warnings.push_back("task.summary is empty — agent needs context");
  std::vector<std::pair<std::string, std::string>> refs = {
      {"context.requirements", m.Context.Requirements},
      {"context.architecture", m.Context.Architecture},
      {"context.references", m.Context.References}};
  for (const auto& a : m.Context.Additional) refs.emplace_back("context.additional", a);
  if (m.APIs) refs.emplace_back("apis.endpoints_spec", m.APIs->EndpointsSpec);
  for (const auto& [field, rel] : refs) {
    if (!rel.empty() && missing(dir, rel)) {
      r.Errors.push_back(fmt::format("{}: referenced but missing ({})", field, rel));
    }
  }
  if (m.Credentials && !m.Credentials->Vault.empty()) {
    if (missing(dir, m.Credentials->Vault)) {
      r.Errors.push_back(
          fmt::format("credentials.vault: referenced but missing ({})", m.Credentials->Vault));
    }
  } else if (m.APIs && !m.APIs->AuthMethod.empty() && m.APIs->AuthMethod != "none") {
    r.Warnings.push_back(
        "APIs require auth but no credentials configured — agent won't have access");
  }
  if (!m.Acceptance || m.Acceptance->Checklist.empty()) {
    r.Warnings.push_back("No acceptance criteria — agent can't self-verify completion");
  }
  if (!m.Harness || m.Harness->Constraints.empty()) {
    r.Warnings.push_back("No harness constraints — agent has no guardrails");
  }
  if (m.Tags.SkillsRequired.empty()) {
    r.Warnings.push_back("No skills_required tags — task scope is unclear");
  }
  m.Completeness = Completeness{.Status = r.Errors.empty() ? "ready" : "incomplete",
                                .Missing = r.Errors,
                                .Warnings = r.Warnings};
  return {m, r};
}

std::vector<DiffEntry> Diff(const std::string& path_a, const std::string& path_b) {
  Manifest a, b;
  try {
    a = loadManifestFrom(path_a);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "loading A ({}): ", path_a);
  }
  try {
    b = loadManifestFrom(path_b);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "loading B ({}): ", path_b);
  }
  std::vector<DiffEntry> out;
  auto cmp = [&out](const char* field, const std::string& x, const std::string& y) {
    if (x != y) out.push_back({field, x, y});
  };
  cmp("bundle_type", a.BundleType, b.BundleType);
  cmp("pithcase_version", a.PithcaseVersion, b.PithcaseVersion);
  cmp("task.title", a.Task.Title, b.Task.Title);
  cmp("task.summary", a.Task.Summary, b.Task.Summary);
  cmp("task.priority", a.Task.Priority, b.Task.Priority);
  cmp("task.estimated_effort", a.Task.EstimatedEffort, b.Task.EstimatedEffort);
  cmp("publisher.name", a.Publisher.Name, b.Publisher.Name);
  cmp("publisher.tool", a.Publisher.Tool, b.Publisher.Tool);
  cmp("context.requirements", a.Context.Requirements, b.Context.Requirements);
  cmp("context.architecture", a.Context.Architecture, b.Context.Architecture);
  cmp("context.references", a.Context.References, b.Context.References);
  cmp("tags.skills_required", join(a.Tags.SkillsRequired, ", "), join(b.Tags.SkillsRequired, ", "));
  cmp("tags.domains", join(a.Tags.Domains, ", "), join(b.Tags.Domains, ", "));
  cmp("files.total_count", std::to_string(a.Files.TotalCount), std::to_string(b.Files.TotalCount));
  cmp("files.total_size_bytes", std::to_string(a.Files.TotalSizeBytes),
      std::to_string(b.Files.TotalSizeBytes));
  std::set<std::string> pa, pb;
  for (const auto& f : a.Files.Tree) pa.insert(f.Path);
  for (const auto& f : b.Files.Tree) pb.insert(f.Path);
  for (const auto& p : pa) {
    if (!pb.count(p)) out.push_back({"file", p, "(removed)"});
  }
  for (const auto& p : pb) {
    if (!pa.count(p)) out.push_back({"file", "(added)", p});
  }
  const Harness ha = a.Harness.value_or(Harness{}), hb = b.Harness.value_or(Harness{});
  cmp("harness.agent_type_hint", ha.AgentTypeHint, hb.AgentTypeHint);
  cmp("harness.execution_strategy", ha.ExecutionStrategy, hb.ExecutionStrategy);
  cmp("harness.context_budget_hint", fmt::format("{:.2f}", ha.ContextBudgetHint),
      fmt::format("{:.2f}", hb.ContextBudgetHint));
  const Acceptance aa = a.Acceptance.value_or(Acceptance{}),
                   ab = b.Acceptance.value_or(Acceptance{});
  cmp("acceptance.checklist", join(aa.Checklist, "; "), join(ab.Checklist, "; "));
  cmp("parent_id", a.ParentID, b.ParentID);
  return out;
}

}  // namespace velk::bundle
