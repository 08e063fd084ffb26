// The dispute commands of the command line (`velk dispute ...`): disputing a rejected task and
// filing its dispute, the panel seat of this node, evidence, the sealed verdict (the commitment
// is computed here, so the verdict never leaves the machine before the reveal), settlement,
// appeals and the time-out sweep. Every failure throws velk::Error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/client.h"

namespace velk::cli {

// The words after "dispute" (at least one).
void HandleDisputeCommand(Client& c, const std::vector<std::string>& args);
// The lowercase hex SHA-256 of the verdict, the reasoning hash and the nonce joined.
std::string DisputeCommitment(std::string_view verdict, std::string_view reasoning_hash,
                              std::string_view nonce);

}  // namespace velk::cli
