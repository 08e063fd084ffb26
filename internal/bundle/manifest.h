// Package bundle: task bundles. A bundle is one ".pit" file ("PIT" 0x01, then a gzip stream of
// one tar archive whose first entry is the manifest "pithcase.json") that says what the bundle
// is, describes the task, lists and hashes its files and may carry an execution graph. This
// header holds the manifest record and its JSON form; pit.h the file format, validate.h the
// checks, transfer.h and routes.h the daemon's side.
//
// Manifests are plain values, owned by the caller; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bundle/graph.h"

namespace velk::bundle {

struct TaskInfo {
  std::string Title, Summary, Priority, EstimatedEffort;
};

struct Tags {
  std::vector<std::string> SkillsRequired, Domains, DataSources;
  nlohmann::json Custom = nlohmann::json::object();  // kept as given
};

struct Publisher {
  std::string Name, Contact, Tool;
};

struct Context {
  std::string Requirements, Architecture, References;
  std::vector<std::string> Additional;
};

struct FileEntry {
  std::string Path;
  int64_t Size = 0;
  std::string Role, Hash;  // Hash: "sha256:" + 64 lower-case hex digits
};

struct FileManifest {
  int64_t TotalCount = 0, TotalSizeBytes = 0;
  std::vector<FileEntry> Tree;
};

struct APIConfig {
  std::string EndpointsSpec;
  std::map<std::string, std::string> BaseURLs;
  std::string AuthMethod, CredentialRef;
};

struct CredentialScope {
  std::string Name, Type, AccessLevel, RateLimit, ExpiresAt;
};

struct Credentials {
  std::string Vault, Encryption;
  std::vector<CredentialScope> Scopes;
};

struct Acceptance {
  std::string CriteriaFile;
  std::vector<std::string> TestScripts;
  bool AutoVerifiable = false, HumanReviewRequired = false;
  std::vector<std::string> Checklist;
};

struct Harness {
  std::string AgentTypeHint;
  double ContextBudgetHint = 0;
  std::string ExecutionStrategy;
  bool Checkpoints = false;
  std::vector<std::string> Constraints;
};

struct RepoRef {
  std::string URL, Branch, Relevance;
};
struct DocRef {
  std::string URL, Title;
};
struct ImageRef {
  std::string Path, Description;
};

struct Resources {
  std::vector<RepoRef> Repos;
  std::vector<DocRef> Docs;
  std::vector<ImageRef> Images;
  std::vector<DocRef> Links;
};

struct Completeness {
  std::string Status;  // "draft", "incomplete" or "ready"
  std::vector<std::string> Missing, Warnings;
};

struct Compression {
  std::string Algorithm;
  int64_t OriginalSizeBytes = 0, CompressedSizeBytes = 0;
  int64_t ContextTokensEstimate = 0;
};

struct KnowledgeNode {
  std::string Intent;
  std::vector<std::string> Methods, Skills, Anchors;
};
struct KnowledgeEdge {
  int64_t Source = 0, Target = 0;
  std::string EdgeType;
};
struct KnowledgeDAG {
  std::vector<KnowledgeNode> Nodes;
  std::vector<KnowledgeEdge> Edges;
  std::string Domain;
};

struct Manifest {
  std::string PithcaseVersion, BundleType, ID, CreatedAt, ExpiresAt;
  bundle::TaskInfo Task;
  bundle::Tags Tags;
  bundle::Publisher Publisher;
  bundle::Context Context;
  bundle::FileManifest Files;
  std::optional<bundle::APIConfig> APIs;
  std::optional<bundle::Credentials> Credentials;
  std::optional<bundle::Acceptance> Acceptance;
  std::optional<bundle::Harness> Harness;
  std::optional<bundle::Resources> Resources;
  std::optional<bundle::Completeness> Completeness;
  std::string ParentID;
  std::optional<bundle::Compression> Compression;
  std::optional<bundle::ExecutionDAG> Execution;
  std::optional<bundle::KnowledgeDAG> KnowledgeDAG;
  nlohmann::json Extensions = nlohmann::json::object();  // kept as given, not interpreted
};

// A new request manifest with the format's defaults and a fresh id.
Manifest NewManifest();
// "pit-%08x-%04x-%04x-%04x-%012x" over 16 random bytes. A failing random source ends the
// process.
std::string GenerateID();

nlohmann::ordered_json ToJSON(const Manifest& m);
// The manifest as written into bundles: two-space indentation, no trailing line break.
std::string Serialize(const Manifest& m);
// Any JSON object; missing members stay empty, unknown ones are ignored. Throws velk::Error
// with the decoder's text when the text is not JSON or a member has the wrong type.
Manifest ParseManifest(std::string_view text);
Manifest ManifestFromJSON(const nlohmann::json& j);
KnowledgeDAG KnowledgeFromJSON(const nlohmann::json& j);

// A task id: 8 to 36 characters of lower-case hex digits and "-", at least 8 digits. Ids that
// go into paths and file names are checked with it.
bool IsValidTaskID(std::string_view id);

}  // namespace velk::bundle
