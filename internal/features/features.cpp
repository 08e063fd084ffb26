#include "internal/features/features.h"

#include "internal/ans/feature.h"
#include "internal/cas/routes.h"

namespace velk::features {

std::vector<std::unique_ptr<daemon::Feature>> All() {
  std::vector<std::unique_ptr<daemon::Feature>> all;
  all.push_back(cas::NewRoutes());
  all.push_back(ans::NewFeature());
  return all;
}

}  // namespace velk::features
