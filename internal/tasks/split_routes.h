// The split-task routes of the local API and this node's end of the slot messages. The task
// feature registers them, lends them its store, task-id resolution and announcer, and hands
// every received slot message to Receive.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/daemon/feature.h"
#include "internal/tasks/split_gossip.h"

namespace velk::identity {
class Identity;
}

namespace velk::tasks {

// This node's split tasks and slot messages; built when the task store starts.
class SplitNode {
 public:
  // send: delivers data to a DID (the direct stream and the outbox).
  using Send = std::function<void(const std::string& did, const std::string& data,
                                  const std::string& action, const std::string& task_id)>;
  SplitNode(store::Store& st, TaskStore& tasks, credits::Accounts& accounts,
            const identity::Identity& id, Send send);

  SplitStore& Slots() { return slots_; }
  // Applies a received slot message and answers its sender when the message asks for it.
  void Receive(const std::string& data);
  // Signs m as this node and sends it to did.
  void SendTo(const std::string& did, splitSlotMsg m);
  SplitGossip& Gossip() { return gossip_; }

 private:
  const identity::Identity& id_;
  SplitStore slots_;
  SplitGossip gossip_;
  Send send_;
};

struct SplitRouteDeps {
  std::function<TaskStore*()> store;
  std::function<SplitNode*()> node;
  std::function<std::optional<std::string>(const daemon::Request&, daemon::Response&)> resolve;
  std::function<void(const daemon::Services&, const std::string& action, const Task&)> announce;
};

void RegisterSplitRoutes(daemon::Registrar& r, SplitRouteDeps deps);

}  // namespace velk::tasks
