// What the brain offers the task protocols: the sedimentation of a task's board into an
// execution template (protocol::Sedimenter), the blackboards compiled when a task is claimed
// (clmp::Boards), and the curator's route and hourly sweep as a daemon feature of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/brain/manager.h"
#include "internal/daemon/feature.h"

namespace velk::brain {

struct PeripheryHooks {
  std::function<void(const Blackboard&)> Persist;  // saves a compiled or merged board
  std::function<void(const std::string& task)> Subscribe;
};

// Provides protocol::Sedimenter and clmp::Boards on s, both over mgr (which they share).
void ProvideBoardServices(daemon::Services& s, std::shared_ptr<Manager> mgr, PeripheryHooks hooks);

}  // namespace velk::brain
