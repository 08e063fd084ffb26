#include "internal/features/features.h"

#include "internal/cas/routes.h"
#include "internal/protocol/routes.h"

namespace velk::features {

std::vector<std::unique_ptr<daemon::Feature>> All() {
  std::vector<std::unique_ptr<daemon::Feature>> all;
  all.push_back(cas::NewRoutes());
  all.push_back(protocol::NewRoutes());
  return all;
}

}  // namespace velk::features
