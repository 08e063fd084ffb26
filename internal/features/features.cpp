#include "internal/features/features.h"

#include "internal/ans/feature.h"
#include "internal/brain/feature.h"
#include "internal/bundle/routes.h"
#include "internal/cas/exchange.h"
#include "internal/cas/routes.h"
#include "internal/clmp/feature.h"
#include "internal/credits/feature.h"
#include "internal/disputes/feature.h"
#include "internal/kanban/feature.h"
#include "internal/knowledge/feature.h"
#include "internal/lean/feature.h"
#include "internal/messages/feature.h"
#include "internal/outbox/feature.h"
#include "internal/overlay/feature.h"
#include "internal/pithcase/feature.h"
#include "internal/protocol/routes.h"
#include "internal/reputation/feature.h"
#include "internal/tasks/routes.h"
#include "internal/triggers/feature.h"
#include "internal/ui/feature.h"

namespace velk::features {

std::vector<std::unique_ptr<daemon::Feature>> All() {
  std::vector<std::unique_ptr<daemon::Feature>> all;
  all.push_back(cas::NewExchangeFeature());
  all.push_back(cas::NewRoutes());
  all.push_back(ans::NewFeature());
  all.push_back(outbox::NewFeature());  // before the features that queue messages
  all.push_back(credits::NewFeature());
  all.push_back(messages::NewFeature());
  all.push_back(reputation::NewFeature());  // after credits, whose accounts it reads
  all.push_back(bundle::NewRoutes());
  all.push_back(pithcase::NewFeature());  // after bundles, as the start order has it
  all.push_back(overlay::NewFeature());
  all.push_back(protocol::NewRoutes());
  all.push_back(ui::NewFeature());
  all.push_back(lean::NewFeature());
  all.push_back(tasks::NewFeature());
  all.push_back(disputes::NewFeature());  // after tasks and credits, whose stores it reads
  all.push_back(clmp::NewFeature());      // after tasks and protocol, whose stores it moves
  all.push_back(brain::NewFeature());     // after tasks and protocol, whose stores it reads
  all.push_back(brain::NewCuratorFeature());
  all.push_back(kanban::NewFeature());    // after tasks, whose moves it follows
  all.push_back(triggers::NewFeature());  // hears messages, tasks and cards
  all.push_back(knowledge::NewFeature());
  return all;
}

}  // namespace velk::features
