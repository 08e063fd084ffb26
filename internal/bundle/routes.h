// The task bundle routes of the local API ("POST/GET /api/tasks/{id}/bundle") and the bundle
// transfer protocol, as one daemon feature.
//
// It reaches the task records through a TaskBook another feature provides (Services::Provide),
// else the file book under <data>/bundles; and records stored bundles as evidence through a
// BundleEvidence that another feature provides, else nowhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/daemon/feature.h"

namespace velk::bundle {

class BundleEvidence {
 public:
  virtual ~BundleEvidence() = default;
  virtual void Register(const std::string& task_id, const std::string& hash, int64_t size) = 0;
};

std::unique_ptr<daemon::Feature> NewRoutes();

// The easy-mode upload: a delivery bundle packed from a small JSON document. Throws
// velk::Error "parse JSON: ..." or "task.title is required".
std::string packBundleFromJSON(const std::string& task_id, const std::string& body);
// The same for an upload the server wrote to the file path: read in pieces, the deliverable's
// text streamed through a file beside it (removed afterwards), so that only the packed bundle
// and what becomes the manifest are held.
std::string packBundleFromJSONFile(const std::string& task_id, const std::string& path);

}  // namespace velk::bundle
