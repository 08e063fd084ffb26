// How a connector calls its runtime over HTTP: through the node's one client, with the runtime's
// answers mapped to the connectors' errors, so that every HTTP connector fails the same way.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"
#include "internal/httpclient/httpclient.h"

namespace velk::triggers {

// ErrBackendUnreachable with its cause: "agentbackend: backend unreachable: <cause>".
Error BackendUnreachable(const std::string& cause);

// Sends req and returns the first max_answer bytes of the answer; the rest is let go unread (a
// health probe passes 0). 401 and 403 throw ErrUnauthorized; any other status from 400 up, and a
// runtime that cannot be reached, throw ErrBackendUnreachable, whose message names the status
// and, with error_body, the start of the answer (" body=…").
std::string CallBackend(httpclient::Request req, std::size_t max_answer, bool error_body);

}  // namespace velk::triggers
