// The direct task stream "/velk/task-sync/1.0.0": one task message per stream, at most 1 MiB,
// then the stream closes; no reply. The only coroutine code of the package lives behind this.
#pragma once

#include <functional>
#include <string>

#include "internal/daemon/feature.h"

namespace velk::tasks {

// The same for another protocol of one message per stream (at most max bytes).
void ServeOneMessageStreams(
    const daemon::Services& s, std::string protocol, size_t max,
    std::function<void(const std::string& data, const std::string& from)> on_message);
// Sends one message on protocol to a peer, with three attempts 2 and 4 seconds apart; label and
// subject name it in the log.
void SendOneMessage(const daemon::Services& s, std::string protocol, std::string peer,
                    std::string data, std::string label, std::string subject);
// Registers the stream handler; on_message gets the bytes and the remote peer's ID text.
void StartTaskSync(
    const daemon::Services& s,
    std::function<void(const std::string& data, const std::string& from)> on_message);
// Sends data to a peer on its own task, with three attempts 2 and 4 seconds apart.
void NotifyTaskPeer(const daemon::Services& s, std::string peer, std::string data,
                    std::string action, std::string task_id);

}  // namespace velk::tasks
