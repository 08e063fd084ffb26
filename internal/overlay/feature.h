// The mesh overlay as a daemon feature: it builds the node's organisation filter (offered to
// the other features as overlay::OrgFilter) and, when the settings give the overlay a listen
// port or static peers, starts the overlay transport (offered as overlay::Transport) and
// closes it at stop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/feature.h"

namespace velk::overlay {

std::unique_ptr<daemon::Feature> NewFeature();
// The first positive TCP port among multiaddress texts, 0 when none.
int firstTCPPort(const std::vector<std::string>& listen_addrs);

}  // namespace velk::overlay
