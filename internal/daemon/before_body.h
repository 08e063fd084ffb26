// Checks the front door makes once a request's header was read and its token admitted, before
// any body byte is read. A route that can refuse from the header alone (who is asking, for what
// record) registers one, so that a refused body is never held.
//
// Checks are registered while features register their routes, before the server starts, and
// are then only read; they are called on any HTTP thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "internal/daemon/http.h"

namespace velk::daemon {

// Sees Method, Target, Path, RawQuery and Header; no path values and no body. An answer it
// gives is sent as the request's answer; nullopt lets the request go on to its route.
using BeforeBodyCheck = std::function<std::optional<Response>(const Request&)>;

// pattern as for routes ("POST /api/tasks/{id}/bundle"; "{name}" matches one segment).
void RegisterBeforeBody(std::string_view pattern, BeforeBodyCheck check);
// The answer of the first check whose pattern matches the request, or nullopt.
std::optional<Response> CheckBeforeBody(const Request& req);

}  // namespace velk::daemon
