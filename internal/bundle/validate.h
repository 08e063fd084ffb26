// Judging manifests without changing any file: validation against the format's rules, the
// readiness check of a bundle folder (what an agent taking the task would miss), and the
// field-by-field difference of two manifests. Problems of a manifest are entries of the
// result; errors are thrown (velk::Error) only when a manifest cannot be read or decoded.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/bundle/manifest.h"

namespace velk::bundle {

struct ValidationResult {
  std::vector<std::string> Errors, Warnings;
  bool IsValid() const { return Errors.empty(); }
};

struct DiffEntry {
  std::string Field, A, B;
};

ValidationResult Validate(const Manifest& m);
// The manifest of a folder, a ".pit" file or a JSON manifest file, and its validation.
std::pair<Manifest, ValidationResult> ValidateFile(const std::string& path);
// The folder's manifest with its completeness set, and the check's result.
std::pair<Manifest, ValidationResult> Check(const std::string& dir);
std::vector<DiffEntry> Diff(const std::string& path_a, const std::string& path_b);

// The JSON Schema (draft-07) of the manifest file, indented by two spaces.
const std::string& SchemaText();

}  // namespace velk::bundle
