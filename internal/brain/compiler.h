// Boards compiled from a task's protocol documents, and the reverse. The compiler turns a task
// contract (time to live, sync gate, verifications every seat must pass) and an execution
// template (one seat per step) into a new blackboard; sedimentation turns a finished board's
// seats back into an execution template that later tasks may take as a hint. Both only build
// values: they store and send nothing.
//
// Safe for concurrent use; the board handed to Sediment locks itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/brain/blackboard.h"
#include "internal/protocol/ccp.h"
#include "internal/protocol/ets.h"

namespace velk::brain {

inline constexpr int64_t kCompiledDefaultTTLNs = int64_t{7200} * 1000000000;

// A new board for the task; contract and tmpl may be null. Never fails: anything missing or
// unreadable falls back to the defaults (2 hours, one "main" seat, not gated).
std::shared_ptr<Blackboard> Compile(const std::string& task_id, const std::string& creator_id,
                                    const std::string& node_id,
                                    const protocol::ccp::Contract* contract,
                                    const protocol::ets::Template* tmpl);

// A duration in nanoseconds from the ISO-8601 subset P[nD][T[nH][nM][nS]]. Throws "brain: ..."
// errors for anything else, and "brain: duration out of range" when the total would overflow.
int64_t parseISO8601(std::string_view text);
// A non-empty run of decimal digits; throws "brain: expected number", "brain: invalid number
// %q" or "brain: number out of range".
int64_t parseInt(std::string_view text);

// The board's seats as a template of role "hint". Throws "brain: sediment requires concluded or
// archived phase, got %s" for a board in any other phase.
protocol::ets::Template Sediment(const Blackboard& board);

}  // namespace velk::brain
