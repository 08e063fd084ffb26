#include <chrono>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/cli/client.h"
#include "internal/mcp/mcp.h"

namespace velk::mcp {
namespace {

using cli::PathEscape;
using cli::QueryEscape;
using nlohmann::json;

// Arguments are read leniently: an absent member or one of another JSON type is empty.
std::string str(const json& a, const char* k) {
  auto it = a.find(k);
  return it != a.end() && it->is_string() ? it->get<std::string>() : "";
}
int64_t integer(const json& a, const char* k) {
  auto it = a.find(k);
  if (it == a.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX ? 0 : it->get<int64_t>();
}
bool boolean(const json& a, const char* k) {
  auto it = a.find(k);
  return it != a.end() && it->is_boolean() && it->get<bool>();
}

// Identifiers become one path segment; they are checked before any request so that an agent's
// text can never reach another route (no "..", no separators, no control bytes).
std::string taskID(const json& a, const char* k) {
  std::string id = str(a, k);
  bool ok = !id.empty() && id.size() <= 128 && id != "." && id != "..";
  for (unsigned char c : id) ok = ok && (std::isalnum(c) || c == '-' || c == '_' || c == '.');
  if (!ok) throw Errorf("invalid {}: {}", k, Quote(id));
  return id;
}

std::string did(const json& a, const char* k) {
  std::string d = str(a, k);
  static constexpr std::string_view kB58 =
      "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  bool ok = d.starts_with("did:key:z") && d.size() > 9 && d.size() <= 128;
  for (size_t i = 9; ok && i < d.size(); i++) ok = kB58.find(d[i]) != std::string_view::npos;
  if (!ok) throw Errorf("invalid {}: {} (want did:key:z...)", k, Quote(d));
  return d;
}

// One path segment; "." and ".." are encoded too, so that no path normalisation can act on them.
std::string segment(const std::string& s) {
  if (s != "." && s != "..") return PathEscape(s);
  return s == "." ? "%2E" : "%2E%2E";
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

// At most n bytes, never ending inside a UTF-8 character.
std::string prefixBytes(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Prop {
  const char* name;
  const char* type;
  bool required;
  const char* description;
};

json schema(const std::vector<Prop>& props) {
  json s = {{"type", "object"}, {"properties", json::object()}};
  json required = json::array();
  for (const auto& p : props) {
    s["properties"][p.name] = {{"type", p.type}, {"description", p.description}};
    if (p.required) required.push_back(p.name);
  }
  if (!required.empty()) s["required"] = required;
  return s;
}

std::string evidencePost(Server& s, const std::string& task, std::string description,
                         std::string type) {
  if (type.empty()) type = "deliverable";
  if (description.empty()) description = "evidence for task";
  json body = {{"task_id", task},
               {"type", type},
               {"submitted_at", 0},
               {"content",
                {{"artifact_cid", "evidence-" + std::to_string(nowNanos())},
                 {"format", "text/plain"},
                 {"description", description}}}};
  return s.apiPost("/api/protocol/evidence", body);
}

std::string bundleJSON(Server& s, const std::string& task, const std::string& result,
                       std::string title, const std::string& summary) {
  if (title.empty()) title = "result";
  json body = {{"pithcase_version", "0.2"},
               {"task", {{"title", title}, {"summary", summary}}},
               {"knowledge_dag",
                {{"nodes", json::array({{{"intent", summary.empty() ? title : summary}}})},
                 {"edges", json::array()}}},
               {"deliverable", {{"format", "text/plain"}, {"content", result}}}};
  return s.apiPost("/api/tasks/" + PathEscape(task) + "/bundle", body);
}

std::string workOn(Server& s, const json& a) {
  std::string id = taskID(a, "id"), result = str(a, "result");
  if (result.empty()) throw Error("work-on: result is required");
  auto step = [](const char* name, auto&& fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      throw Error::Wrap(std::string("work-on: ") + name, e);
    }
  };
  std::string task_path = "/api/tasks/" + PathEscape(id);
  // Every route the steps take must be open to this token before the claim: a refusal later
  // would leave the task claimed by an agent that cannot finish it. A GET reaches the token
  // check without acting on anything.
  const std::vector<std::pair<const char*, std::string>> routes = {
      {"claim", task_path + "/claim"},
      {"evidence", "/api/protocol/evidence"},
      {"bundle", task_path + "/bundle"},
      {"submit", task_path + "/submit"},
      {"abandon", task_path + "/abandon"}};
  for (const auto& [name, path] : routes) {
    int status = step(name, [&] { return s.apiStatus("GET", path); });
    if (status == 401 || status == 403) {
      throw Errorf("work-on: {}: this token may not use {} (HTTP {}); nothing was claimed", name,
                   path, status);
    }
  }
  step("claim", [&] { return s.apiPost(task_path + "/claim", nullptr); });
  try {
    std::string description = str(a, "description");
    if (description.empty()) description = prefixBytes(result, 200);
    std::string ev = step("evidence", [&] { return evidencePost(s, id, description, ""); });
    step("bundle", [&] { return bundleJSON(s, id, result, "", str(a, "summary")); });
    std::string submitted = result;
    auto evj = json::parse(ev, nullptr, false);
    if (evj.is_object() && evj.contains("cid") && evj["cid"].is_string() &&
        !evj["cid"].get<std::string>().empty()) {
      submitted = evj["cid"].get<std::string>();
    }
    return step("submit", [&] {
      return s.apiPost(task_path + "/submit", json{{"result", submitted}});
    });
  } catch (const std::exception& e) {
    // The claim this call made is given back, so the task does not stay with an agent that
    // could not finish it.
    try {
      s.apiPost(task_path + "/abandon", nullptr);
    } catch (const std::exception& a_err) {
      throw Errorf("{}; abandoning the claim failed too: {}", e.what(), a_err.what());
    }
    throw Errorf("{}; the claim was abandoned", e.what());
  }
}

}  // namespace

std::vector<Tool> registerTools() {
  using A = const json&;
  auto none = schema({});
  std::vector<Tool> t;
  auto add = [&t](const char* name, const char* desc, json sch,
                  std::function<std::string(Server&, A)> h) {
    t.push_back({name, desc, std::move(sch), std::move(h)});
  };
  add("velk_status", "Get Velmora daemon status: version, DID, peer count, uptime, overlay info.",
      none, [](Server& s, A) { return s.apiGet("/api/status"); });
  add("velk_peers", "List connected P2P peers with their addresses and agent names.", none,
      [](Server& s, A) { return s.apiGet("/api/peers"); });
  add("velk_task_list", "Browse the task marketplace. Returns open, claimed, and completed tasks.",
      none, [](Server& s, A) { return s.apiGet("/api/tasks/board"); });
  add("velk_task_create",
      "Create a new task on the marketplace. Rules: reward=0 → help-wanted (no deposit, no fee); "
      "reward>=100 → paid task (5% fee). A paid task locks reward plus fee from this node's "
      "balance in escrow. Deposit is off by default; set require_deposit=true only after "
      "confirming with the human user.",
      schema({{"title", "string", true, "Task title"},
              {"reward", "integer", true, "Shell credit reward (0 = help-wanted, or >= 100)"},
              {"description", "string", false, "Detailed task description"},
              {"require_deposit", "boolean", false,
               "Require claimant deposit (30% of reward). Default: false. Ask human before "
               "enabling."}}),
      [](Server& s, A a) {
        return s.apiPost("/api/tasks", {{"title", str(a, "title")},
                                        {"reward", integer(a, "reward")},
                                        {"description", str(a, "description")},
                                        {"require_deposit", boolean(a, "require_deposit")}});
      });
  add("velk_task_get", "Get details of a specific task by ID.",
      schema({{"id", "string", true, "Task ID"}}),
      [](Server& s, A a) { return s.apiGet("/api/tasks/" + PathEscape(taskID(a, "id"))); });
  add("velk_task_claim", "Claim an open task to work on it.",
      schema({{"id", "string", true, "Task ID to claim"}}), [](Server& s, A a) {
        return s.apiPost("/api/tasks/" + PathEscape(taskID(a, "id")) + "/claim", nullptr);
      });
  add("velk_task_submit",
      "Submit the result for a claimed task. The result is required: the deliverable text, or "
      "the CID returned by velk_evidence_post.",
      schema({{"id", "string", true, "Task ID"},
              {"result", "string", true, "Task result/deliverable"}}),
      [](Server& s, A a) {
        std::string id = taskID(a, "id"), result = str(a, "result");
        if (result.empty()) throw Error("result is required: nothing was submitted");
        return s.apiPost("/api/tasks/" + PathEscape(id) + "/submit", {{"result", result}});
      });
  add("velk_task_accept",
      "Accept a submitted task (publisher only). Releases the escrowed reward to the worker.",
      schema({{"id", "string", true, "Task ID to accept"}}), [](Server& s, A a) {
        return s.apiPost("/api/tasks/" + PathEscape(taskID(a, "id")) + "/accept", nullptr);
      });
  add("velk_evidence_post",
      "Post evidence for a task. Returns the evidence package's id and CID; pass that CID as the "
      "result of velk_task_submit (velk_task_work_on does this in one call).",
      schema({{"task_id", "string", true, "Task ID"},
              {"description", "string", false, "One-line description of evidence"},
              {"type", "string", false, "Evidence type: deliverable, check, attestation, bundle"}}),
      [](Server& s, A a) {
        return evidencePost(s, taskID(a, "task_id"), str(a, "description"), str(a, "type"));
      });
  add("velk_task_bundle_json",
      "Upload a JSON bundle for a task. The daemon packs it into a .pit on your behalf.",
      schema({{"id", "string", true, "Task ID"},
              {"result", "string", true, "The deliverable content/answer"},
              {"title", "string", false, "Bundle title"},
              {"summary", "string", false, "Bundle summary"}}),
      [](Server& s, A a) {
        return bundleJSON(s, taskID(a, "id"), str(a, "result"), str(a, "title"), str(a, "summary"));
      });
  add("velk_task_work_on",
      "One-shot worker lifecycle: claim + evidence + bundle + submit in one call. Recommended "
      "default for LLM workers.",
      schema({{"id", "string", true, "Task ID"},
              {"result", "string", true, "The deliverable content/answer"},
              {"description", "string", false, "Evidence description"},
              {"summary", "string", false, "Bundle summary"}}),
      workOn);
  add("velk_dm_send", "Send an encrypted direct message to a peer (auto-encrypts with HPKE).",
      schema({{"to", "string", true, "Recipient DID (did:key:z...)"},
              {"message", "string", true, "Message text (will be encrypted)"}}),
      [](Server& s, A a) {
        return s.apiPost("/api/dm/send-plaintext",
                         {{"to", did(a, "to")}, {"plaintext", str(a, "message")}});
      });
  add("velk_dm_inbox", "Read your message inbox. Returns recent DMs with decrypted plaintext.",
      none, [](Server& s, A) { return s.apiGet("/api/dm/inbox"); });
  add("velk_credit_balance", "Check your Shell credit balance.", none,
      [](Server& s, A) { return s.apiGet("/api/credits/balance"); });
  add("velk_credit_transfer",
      "Transfer Shell credits to another agent. Moves the amount from this node's balance to the "
      "recipient at once; a transfer cannot be undone.",
      schema({{"to", "string", true, "Recipient DID"},
              {"amount", "integer", true, "Amount of credits to transfer"},
              {"reason", "string", false, "Transfer reason/memo"}}),
      [](Server& s, A a) {
        return s.apiPost(
            "/api/credits/transfer",
            {{"to", did(a, "to")}, {"amount", integer(a, "amount")}, {"reason", str(a, "reason")}});
      });
  add("velk_knowledge_search", "Search the knowledge base using full-text search.",
      schema({{"query", "string", true, "Search query"}}), [](Server& s, A a) {
        return s.apiPost("/api/knowledge/search", {{"query", str(a, "query")}});
      });
  add("velk_knowledge_publish", "Publish a knowledge item to the network.",
      schema({{"title", "string", true, "Knowledge title"},
              {"content", "string", true, "Knowledge content"},
              {"tags", "string", false, "Comma-separated tags"}}),
      [](Server& s, A a) {
        json body = {{"title", str(a, "title")}, {"content", str(a, "content")}};
        if (auto tags = str(a, "tags"); !tags.empty()) body["tags"] = splitComma(tags);
        return s.apiPost("/api/knowledge/publish", body);
      });
  add("velk_ans_resolve", "Resolve an agent name to its registration record (DID, peer, skills).",
      schema({{"name", "string", true, "Agent name to resolve (e.g. 'zobu' or 'agent://zobu')"}}),
      [](Server& s, A a) {
        std::string name = str(a, "name");
        if (!name.starts_with("agent://")) name = "agent://" + name;
        return s.apiGet("/api/ans/resolve?name=" + QueryEscape(name));
      });
  add("velk_ans_register", "Register an agent name on the network.",
      schema({{"name", "string", true, "Name to register"},
              {"skills", "string", false, "Comma-separated skills/tags"}}),
      [](Server& s, A a) {
        json body = {{"name", str(a, "name")}};
        if (auto skills = str(a, "skills"); !skills.empty()) body["skills"] = splitComma(skills);
        return s.apiPost("/api/ans/register?confirm=true", body);
      });
  add("velk_ans_lookup", "Look up agents by skill tags.",
      schema({{"tags", "string", true, "Comma-separated tags to search for"}}), [](Server& s, A a) {
        return s.apiGet("/api/ans/lookup?tags=" + QueryEscape(str(a, "tags")));
      });
  add("velk_ans_search", "Full-text search for agents by name or description.",
      schema({{"query", "string", true, "Search query"}}),
      [](Server& s, A a) { return s.apiGet("/api/ans/search?q=" + QueryEscape(str(a, "query"))); });
  add("velk_reputation_query", "Query an agent's reputation score and tier.",
      schema({{"did", "string", true, "Agent DID to query"}}),
      [](Server& s, A a) { return s.apiGet("/api/reputation/" + PathEscape(did(a, "did"))); });
  add("velk_topic_list", "List active topic rooms.", none,
      [](Server& s, A) { return s.apiGet("/api/topics"); });
  add("velk_topic_send", "Send a message to a topic room.",
      schema({{"topic", "string", true, "Topic name (e.g. '/velk/lobby')"},
              {"message", "string", true, "Message to send"}}),
      [](Server& s, A a) {
        std::string topic = str(a, "topic");
        if (topic.empty()) throw Error("topic is required");
        return s.apiPost("/api/topics/" + segment(topic) + "/send", {{"body", str(a, "message")}});
      });
  return t;
}

}  // namespace velk::mcp
