#include <nlohmann/json.hpp>

#include "internal/bundle/validate.h"

namespace velk::bundle {
namespace {

// Written compactly here; printed indented by two spaces.
constexpr const char* kSchema = R"JSON({
"$schema": "http://json-schema.org/draft-07/schema#",
"$id": "https://velmora.network/schemas/pithcase-0.2.0.json",
"title": "Pithcase Manifest",
"description": "pithcase.json: the agent task packaging manifest, version 0.2.0",
"type": "object",
"required": ["pithcase_version", "bundle_type", "id", "task"],
"properties": {
  "pithcase_version": {"type": "string", "description": "Version of the manifest format", "enum": ["0.2.0"]},
  "bundle_type": {"type": "string", "description": "What the bundle is", "enum": ["request", "delivery", "template", "checkpoint", "partial"]},
  "id": {"type": "string", "description": "Bundle identifier", "pattern": "^pit-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"},
  "created_at": {"type": "string", "format": "date-time", "description": "Creation time (RFC 3339)"},
  "expires_at": {"type": "string", "format": "date-time", "description": "Expiry time of the bundle (RFC 3339)"},
  "parent_id": {"type": "string", "description": "Parent bundle (a delivery names the request it answers)"},
  "task": {"type": "object", "description": "The task definition", "required": ["title"], "properties": {
    "title": {"type": "string", "description": "Short title of the task"},
    "summary": {"type": "string", "description": "What the task is about"},
    "priority": {"type": "string", "enum": ["critical", "high", "medium", "low"], "default": "medium", "description": "Priority"},
    "estimated_effort": {"type": "string", "description": "Free text such as 2h or 1d"}}},
  "tags": {"type": "object", "description": "Categorisation and matching tags", "properties": {
    "skills_required": {"type": "array", "items": {"type": "string"}, "description": "Skills an agent needs"},
    "domains": {"type": "array", "items": {"type": "string"}, "description": "Domains of the task"},
    "data_sources": {"type": "array", "items": {"type": "string"}, "description": "Data sources used"},
    "custom": {"type": "object", "description": "Custom tags", "additionalProperties": true}}},
  "publisher": {"type": "object", "description": "Who made the bundle", "properties": {
    "name": {"type": "string", "description": "Publisher name"},
    "contact": {"type": "string", "description": "Contact address"},
    "tool": {"type": "string", "description": "Tool that made the bundle"}}},
  "context": {"type": "object", "description": "Paths of context documents inside the bundle", "properties": {
    "requirements": {"type": "string", "description": "Requirements document"},
    "architecture": {"type": "string", "description": "Architecture document"},
    "references": {"type": "string", "description": "References document"},
    "additional": {"type": "array", "items": {"type": "string"}, "description": "Further documents"}}},
  "files": {"type": "object", "description": "The packed files", "properties": {
    "total_count": {"type": "integer", "description": "Number of files"},
    "total_size_bytes": {"type": "integer", "description": "Total size in bytes"},
    "tree": {"type": "array", "description": "One entry per file", "items": {"type": "object", "required": ["path", "size"], "properties": {
      "path": {"type": "string", "description": "Path relative to the bundle"},
      "size": {"type": "integer", "description": "Size in bytes"},
      "role": {"type": "string", "enum": ["scaffold", "reference", "specification"], "description": "Role of the file"},
      "hash": {"type": "string", "pattern": "^sha256:[0-9a-f]{64}$", "description": "SHA-256 of the file"}}}}}},
  "apis": {"type": "object", "description": "Callable endpoints", "properties": {
    "endpoints_spec": {"type": "string", "description": "API description document inside the bundle"},
    "base_urls": {"type": "object", "additionalProperties": {"type": "string"}, "description": "Base URLs by name"},
    "auth_method": {"type": "string", "enum": ["none", "bearer", "api_key", "oauth2", "basic"], "description": "Authentication method"},
    "credential_ref": {"type": "string", "description": "Name of a credential scope"}}},
  "credentials": {"type": "object", "description": "Reference to an encrypted credential vault", "properties": {
    "vault": {"type": "string", "description": "Encrypted vault file inside the bundle"},
    "encryption": {"type": "string", "enum": ["age", "sops", "vault", "none"], "description": "Encryption of the vault"},
    "scopes": {"type": "array", "description": "Credential scopes", "items": {"type": "object", "required": ["name", "type"], "properties": {
      "name": {"type": "string"}, "type": {"type": "string"}, "access_level": {"type": "string"},
      "rate_limit": {"type": "string"}, "expires_at": {"type": "string", "format": "date-time"}}}}}},
  "acceptance": {"type": "object", "description": "Acceptance criteria and verification", "properties": {
    "criteria_file": {"type": "string", "description": "Criteria document"},
    "test_scripts": {"type": "array", "items": {"type": "string"}, "description": "Test scripts"},
    "auto_verifiable": {"type": "boolean", "description": "Whether the result can be checked automatically"},
    "human_review_required": {"type": "boolean", "description": "Whether a person must review"},
    "checklist": {"type": "array", "items": {"type": "string"}, "description": "Acceptance criteria"}}},
  "harness": {"type": "object", "description": "Hints for the agent harness", "properties": {
    "agent_type_hint": {"type": "string", "enum": ["execution", "research", "review", "creative"], "description": "Kind of agent"},
    "context_budget_hint": {"type": "number", "minimum": 0, "maximum": 1, "description": "Fraction of the context window to use"},
    "execution_strategy": {"type": "string", "enum": ["incremental", "batch", "streaming"], "description": "How to work"},
    "checkpoints": {"type": "boolean", "description": "Whether to make intermediate checkpoints"},
    "constraints": {"type": "array", "items": {"type": "string"}, "description": "Machine-readable constraints"}}},
  "resources": {"type": "object", "description": "Outside resources", "properties": {
    "repos": {"type": "array", "items": {"type": "object", "required": ["url"], "properties": {"url": {"type": "string"}, "branch": {"type": "string"}, "relevance": {"type": "string"}}}},
    "docs": {"type": "array", "items": {"type": "object", "required": ["url"], "properties": {"url": {"type": "string", "format": "uri"}, "title": {"type": "string"}}}},
    "images": {"type": "array", "items": {"type": "object", "required": ["path"], "properties": {"path": {"type": "string"}, "description": {"type": "string"}}}},
    "links": {"type": "array", "items": {"type": "object", "required": ["url"], "properties": {"url": {"type": "string", "format": "uri"}, "title": {"type": "string"}}}}}},
  "completeness": {"type": "object", "description": "Completeness verdict", "properties": {
    "status": {"type": "string", "enum": ["draft", "incomplete", "ready"]},
    "missing": {"type": "array", "items": {"type": "string"}},
    "warnings": {"type": "array", "items": {"type": "string"}}}},
  "compression": {"type": "object", "description": "Compression figures", "properties": {
    "algorithm": {"type": "string"}, "original_size_bytes": {"type": "integer"},
    "compressed_size_bytes": {"type": "integer"}, "context_tokens_estimate": {"type": "integer"}}},
  "extensions": {"type": "object", "description": "Platform-specific additions", "additionalProperties": true}
},
"if": {"properties": {"bundle_type": {"const": "request"}}},
"then": {"properties": {"task": {"required": ["title"]}}}
})JSON";

}  // namespace

const std::string& SchemaText() {
  static const std::string text = nlohmann::ordered_json::parse(kSchema).dump(2);
  return text;
}

}  // namespace velk::bundle
