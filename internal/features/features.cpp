#include "internal/features/features.h"

#include "internal/cas/exchange.h"
#include "internal/cas/routes.h"

namespace velk::features {

std::vector<std::unique_ptr<daemon::Feature>> All() {
  std::vector<std::unique_ptr<daemon::Feature>> all;
  all.push_back(cas::NewExchangeFeature());
  all.push_back(cas::NewRoutes());
  return all;
}

}  // namespace velk::features
