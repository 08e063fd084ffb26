// The trigger routes of the local API under /api/trigger/, as plain handlers over the service,
// which may be absent (the daemon runs without a database): status, list and history then
// answer empty, every other route 503 "trigger not initialized". No answer but the create
// answer carries a binding's session token, and none carries its runtime token.
#pragma once

#include <vector>

#include "internal/daemon/http.h"
#include "internal/triggers/service.h"

namespace velk::triggers {

// The synthetic event of the dry-run and explain routes; urgency from the class unless the
// request names "low", "medium" or "high".
WatchEvent DryRunToEvent(const nlohmann::json& req);
// The default urgency of a class, as its publishers give it.
Urgency DefaultUrgency(const std::string& cls);

void handleTriggerStatus(Service* s, const daemon::Request& q, daemon::Response& a);
void handleTriggerEnable(Service* s, const daemon::Request& q, daemon::Response& a);
void handleTriggerDisable(Service* s, const daemon::Request& q, daemon::Response& a);
void handleTriggerBindCreate(Service* s, const daemon::Request& q, daemon::Response& a);
// The same for a caller that holds the root token or not: only root creates or replaces a
// binding of kind "exec" (403 otherwise).
void handleTriggerBindCreateAs(Service* s, const daemon::Request& q, daemon::Response& a,
                               bool root);
void handleTriggerBindList(Service* s, const daemon::Request& q, daemon::Response& a);
void handleTriggerBindDelete(Service* s, const daemon::Request& q, daemon::Response& a);
void handleTriggerBindConfirm(Service* s, const daemon::Request& q, daemon::Response& a);
void handleTriggerBindHealth(Service* s, const daemon::Request& q, daemon::Response& a);
void handleTriggerDryRun(Service* s, const daemon::Request& q, daemon::Response& a);
void handleTriggerExplain(Service* s, const daemon::Request& q, daemon::Response& a);
void handleTriggerHistory(Service* s, const daemon::Request& q, daemon::Response& a);

}  // namespace velk::triggers
