// The agent finder of the daemon: the template library with its seeds and its 6-hourly
// collector, the find-agent and orchestration routes that bind each step of a found workflow to
// this agent or to one the directory knows, and the unified search over agents, templates and
// local tasks. It belongs to the knowledge feature and reaches the directory and the task list only
// through the services they provide.
#pragma once

#include <memory>
#include <vector>

#include "internal/daemon/feature.h"
#include "internal/knowledge/findagent.h"

namespace velk::ans {
class Store;
class CardCache;
}  // namespace velk::ans

namespace velk::knowledge {

class ReceiptAdvice;

// One binding per slot, in slot order: a name record whose skills match, else the cached card
// with the most common skills, else the receipts' best agent for the step, else this agent
// ("self") with the reason none was found. Any source may be null (absent from this daemon).
// Agents are named by a peer ID and an "agent://" URI (a registered name or the peer ID).
std::vector<SlotBinding> BindSlotsToAgents(const std::vector<TemplateSlot>& slots,
                                           const ans::Store* names, const ans::CardCache* cards,
                                           const ReceiptAdvice* advice);

class Finder;

// Registers the finder's routes, start steps and collector; the returned object holds their
// state and must outlive the daemon's run.
std::shared_ptr<Finder> RegisterFinder(daemon::Registrar& r);

}  // namespace velk::knowledge
