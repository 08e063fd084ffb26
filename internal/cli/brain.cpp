// Client commands of the collective brain: the live blackboards of this node, opening,
// joining and leaving them, posting claim units and votes, the plain board dump, the boxed
// inspect view, the brain's status and the purge of stale boards.

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/cli/client.h"
#include "internal/cli/render.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;

const char* const kBB = "/api/brain/blackboard";

json decode(const std::string& body) { return json::parse(body, nullptr, false); }

void raw(const std::string& body) { Out(std::string(TrimSpace(body)) + "\n"); }

// A task or unit ID as one path segment: letters, digits and "-_.~$&+:=@" stay, every other
// byte is "%XX", so an ID holding "/" or "?" cannot reach another route.
std::string segment(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const json& list(const json& j, const char* key) {
  static const json kEmpty = json::array();
  if (!j.is_object()) return kEmpty;
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : kEmpty;
}
const json& object(const json& j, const char* key) {
  static const json kNone = json::object();
  if (!j.is_object()) return kNone;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kNone;
}
std::vector<std::string> texts(const json& l) {
  std::vector<std::string> out;
  if (!l.is_array()) return out;
  for (const auto& v : l) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}
int64_t votesOf(const json& board, const std::string& unit) {
  const json& votes = object(board, "votes");
  auto it = votes.find(unit);
  return it != votes.end() && it->is_number() ? static_cast<int64_t>(it->get<double>()) : 0;
}

}  // namespace

void Client::BrainStatus() const {
  json j = decode(get("/api/brain/status"));
  Out("🧠 Brain Status\n");
  if (!j.is_object()) return;
  for (const auto& [k, v] : j.items()) Outf("  {:<28} {}\n", k + ":", vText(v));
}

void Client::BrainList() const {
  const std::string body = get(kBB);
  if (JSONOutput) return raw(body);
  json j = decode(body);
  if (!j.is_array()) throw Error("parse list: answer is not a list");
  for (const auto& b : j) {
    if (!b.is_object()) throw Error("parse list: entry is not an object");
  }
  if (j.empty()) {
    return Out(
        "No active blackboards.\n  Tip: a blackboard is auto-discoverable once any agent calls\n"
        "       `velk brain open <task-id>` for a task on the board.\n");
  }
  Outf("🧠 Active blackboards: {}\n\n", j.size());
  int i = 0;
  for (const auto& b : j) {
    Outf("  {}. {}  phase={}  members={}  units={}\n", ++i, ttyCut(stringMember(b, "task_id"), 12),
         stringMember(b, "phase"), integerMember(b, "members"), integerMember(b, "units"));
  }
  Out("\nNext: velk brain join <task-id>     # join one\n"
      "      velk brain show <task-id>     # inspect units & votes\n");
}

void Client::BrainOpen(std::string_view id, int ttl_min) const {
  json body{{"task_id", id}};
  if (ttl_min > 0) body["ttl_min"] = ttl_min;
  const std::string a = post(kBB, body);
  if (JSONOutput) return raw(a);
  Outf("✓ Blackboard opened for task {} (phase={})\n", ttyCut(id, 12),
       stringMember(decode(a), "phase"));
  Out("  Next: velk brain unit <task-id> --subject \"...\" --text \"...\"\n");
}

void Client::BrainJoin(std::string_view id) const {
  json j = decode(post(std::string(kBB) + "/" + segment(id) + "/join", nullptr));
  Outf("Joined blackboard {} (phase: {})\n", id, stringMember(j, "phase"));
}

void Client::BrainLeave(std::string_view id) const {
  post(std::string(kBB) + "/" + segment(id) + "/leave", nullptr);
  Outf("Left blackboard {}\n", id);
}

void Client::BrainArchive(std::string_view id) const {
  if (id.empty()) throw Error("task-id required");
  const std::string a = post(std::string(kBB) + "/" + segment(id) + "/leave", nullptr);
  if (JSONOutput) return raw(a);
  Outf("✓ Left blackboard {} (will be GC'd if empty)\n", ttyCut(id, 16));
}

namespace {

// The conclusion lists of the search and the feed; false when there is none to show.
bool showConclusions(const json& j, std::string_view heading, bool domains) {
  if (!j.is_array() || j.empty()) return false;
  Out(fmt::format(fmt::runtime(heading), j.size()));
  int i = 0;
  for (const auto& c : j) {
    Outf("  {}. {}\n", ++i, stringMember(c, "cid"));
    Outf("     [conf={:.2f} cite={}] {} → {} → {}\n", numberMember(c, "confidence"),
         integerMember(c, "cite_count"), stringMember(c, "subject"), stringMember(c, "predicate"),
         stringMember(c, "object"));
    if (domains && !stringMember(c, "domain").empty()) {
      Outf("     domain: {}\n", stringMember(c, "domain"));
    }
  }
  Out("\n💡 To cite one of these in a unit: velk brain unit <task> --plasma-ref "
      "<cog:conclusion:...>\n");
  return true;
}

}  // namespace

void Client::BrainDeliberate(std::string_view id) const {
  const std::string a = post(std::string(kBB) + "/" + std::string(id) + "/deliberate", nullptr);
  if (JSONOutput) return raw(a);
  json j = decode(a);
  const bool admitted = j.is_object() && j.contains("plasma_admitted") &&
                        j["plasma_admitted"].is_boolean() && j["plasma_admitted"].get<bool>();
  Outf("✓ Blackboard {} deliberated  (phase={}, voters={}, plasma_admitted={})\n", ttyCut(id, 12),
       stringMember(j, "phase"), integerMember(j, "voter_count"), admitted);
}

void Client::BrainSearch(std::string_view q) const {
  const std::string a = get("/api/brain/plasma?q=" + QueryEscape(q) + "&limit=20");
  if (JSONOutput) return raw(a);
  if (!showConclusions(decode(a), "🔬 Plasma Search: {} results\n\n", true)) {
    Out("No plasma conclusions found.\n  Hint: try `velk brain feed` to browse recent "
        "conclusions.\n");
  }
}

void Client::BrainFeed() const {
  const std::string a = get("/api/brain/plasma/recent?limit=20");
  if (JSONOutput) return raw(a);
  if (!showConclusions(decode(a), "🧠 Brain Feed: {} recent conclusions\n\n", false)) {
    Out("No plasma conclusions yet.\n");
  }
}

void Client::BrainContributions(std::string_view id) const {
  const std::string a = get(std::string(kBB) + "/" + std::string(id) + "/contributions");
  if (JSONOutput) return raw(a);
  json j = decode(a);
  auto listOrNull = [&](const char* k) {
    if (!j.is_object() || !j.contains(k)) return false;
    const json& v = j[k];
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    return std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_object(); });
  };
  if (!j.is_object() || !j.contains("task_id") || !listOrNull("receipts") ||
      !listOrNull("splits")) {
    return raw(a);
  }
  const json& rs = list(j, "receipts");
  const json& ss = list(j, "splits");
  Outf("Task {} — contribution receipts ({})\n", ttyCut(stringMember(j, "task_id"), 12), rs.size());
  for (const auto& r : rs) {
    Outf("  {}  weight={} posted={} accepted={} cited={} role={}\n",
         ttyCut(stringMember(r, "contributor_did"), 16), vMember(r, "weight_bps"),
         vMember(r, "units_posted"), vMember(r, "units_accepted"),
         vMember(r, "evidence_cited_downstream"), vMember(r, "seat_role"));
  }
  Outf("\nDerived payout splits ({}):\n", ss.size());
  for (const auto& p : ss) {
    Outf("  {}  share={} bps  role={}  committed={}\n", ttyCut(stringMember(p, "agent_did"), 16),
         vMember(p, "share_bps"), vMember(p, "role"), vMember(p, "committed"));
  }
}

void Client::BrainGC() const {
  const std::string a = post("/api/brain/gc", nullptr);
  if (JSONOutput) return raw(a);
  json j = decode(a);
  Outf("✓ Brain GC: removed={} remaining={}\n", vMember(j, "removed"), vMember(j, "remaining"));
}

void Client::BrainShow(std::string_view id) const {
  const std::string body = get(std::string(kBB) + "/" + segment(id));
  if (JSONOutput) return raw(body);
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) throw Error("parse: answer is not a JSON object");
  if (stringMember(j, "membership") == "non-member") {
    Outf("🧠 Blackboard {} — observer view (not a member)\n", ttyCut(id, 16));
    const json& t = object(j, "task");
    if (j.contains("task") && j["task"].is_object()) {
      Outf("  task state:   {}\n", stringMember(t, "state"));
      Outf("  publisher:    {}\n", RenderDID(stringMember(t, "publisher")));
      Outf("  claimant:     {}\n", RenderDID(stringMember(t, "claimant")));
      if (!stringMember(t, "execution_mode").empty())
        Outf("  exec mode:    {}\n", stringMember(t, "execution_mode"));
      if (!stringMember(t, "run_evidence").empty()) {
        Outf("  run evidence: {}\n", ttyCut(stringMember(t, "run_evidence"), 200));
      }
    }
    const json& pl = list(j, "plasma_conclusions");
    if (!pl.empty()) {
      Outf("  plasma conclusions: {}\n", pl.size());
      int i = 0;
      for (const auto& c : pl) {
        Outf("    {}. [{:.2f}] {} → {}\n", ++i, numberMember(c, "confidence"),
             stringMember(c, "subject"), ttyCut(stringMember(c, "object"), 120));
      }
    }
    Outf("\nNote: this node didn't participate. To join: velk brain join {}\n", ttyCut(id, 12));
    return;
  }
  Outf("🧠 Blackboard {}\n", ttyCut(id, 16));
  Outf("  phase:       {}\n", stringMember(j, "phase"));
  Outf("  creator:     {}\n", ttyCut(stringMember(j, "creator_id"), 30));
  const json& members = list(j, "members");
  Outf("  members:     {}\n", members.size());
  int i = 0;
  for (const auto& m : members)
    Outf("    {}. {}\n", ++i, ttyCut(m.is_string() ? m.get<std::string>() : "", 30));
  const json& units = list(j, "units");
  Outf("  units:       {}\n", units.size());
  i = 0;
  for (const auto& u : units) {
    const std::string uid = stringMember(u, "id");
    const json& content = object(u, "content");
    Outf("    {}. {}  by={}  conf={:.2f}  votes={}\n", ++i, uid,
         ttyCut(stringMember(object(u, "prov"), "agent_id"), 24),
         numberMember(content, "confidence"), votesOf(j, uid));
    if (!stringMember(content, "subject").empty()) {
      Outf("       {} → {}\n", stringMember(content, "subject"), stringMember(content, "object"));
    }
  }
  const std::string t = ttyCut(id, 12);
  Outf("\nNext: velk brain unit {} --subject \"...\" --text \"...\"\n", t);
  Outf("      velk brain vote {} <unit-id> [up|down]\n", t);
  Outf("      velk brain deliberate {}     # adjudicate & emit conclusion\n", t);
}

void Client::BrainUnit(const CogUnitOptions& o) const {
  if (o.TaskID.empty()) throw Error("task-id required");
  if (o.Subject.empty()) throw Error("--subject required (what the claim is about)");
  const double confidence = o.Confidence == 0 ? 0.8 : o.Confidence;
  const std::string object = !o.Object.empty() ? o.Object : o.Text;
  // Conclusion IDs given as evidence are citations of conclusions, unless told otherwise.
  std::vector<std::string> plasma = o.PlasmaRefs, evidence;
  for (const auto& r : o.EvidenceRefs) {
    if (!o.StrictRefs && r.rfind("cog:conclusion:", 0) == 0) {
      plasma.push_back(r);
    } else {
      evidence.push_back(r);
    }
  }
  if (!o.Force) {
    if (TrimSpace(object).size() < 2) {
      throw Error(
          "unit object/text is too short. Use --object or --text with a real claim, or --force "
          "to bypass");
    }
    if (confidence > 0.85 && o.Predicate.empty() && plasma.empty() && evidence.empty() &&
        o.Rationale.empty()) {
      throw Error(
          "high-confidence (>0.85) units should carry a --predicate, --evidence-ref, "
          "--plasma-ref, or --rationale (or use --force)");
    }
  }
  std::vector<std::string> tags = o.Tags;
  if (!o.Rationale.empty()) tags.push_back("rationale:" + o.Rationale);
  json content{{"subject", o.Subject},
               {"predicate", o.Predicate},
               {"object", object},
               {"confidence", confidence},
               {"tags", tags}};
  if (!o.Domain.empty()) content["domain"] = o.Domain;
  if (!evidence.empty()) content["evidence_refs"] = evidence;
  if (!plasma.empty()) content["plasma_refs"] = plasma;
  json body{{"type", 0}, {"scope", o.Scope.empty() ? "local" : o.Scope}, {"content", content}};
  const std::string a = post(std::string(kBB) + "/" + segment(o.TaskID) + "/unit", body);
  if (JSONOutput) return raw(a);
  json j = decode(a);
  const std::string uid = stringMember(j, "unit_id");
  Outf("✓ Unit posted: {}  (phase={})\n", uid, stringMember(j, "phase"));
  if (!plasma.empty()) {
    Outf("  🧠 plasma_refs: {}  (these prior conclusions will get cite_count++)\n",
         plasma.size());
  }
  if (!evidence.empty()) Outf("  🔗 evidence_refs: {}\n", evidence.size());
  Outf("  Next: velk brain vote {} {} up\n", ttyCut(o.TaskID, 12), uid);
}

void Client::BrainVote(std::string_view task, std::string_view unit, std::string_view dir) const {
  if (task.empty() || unit.empty()) throw Error("task-id and unit-id required");
  const std::string d = ToLower(dir);
  int v = 0;
  if (d == "up" || d == "+1" || d == "yes" || d == "approve" || d.empty()) {
    v = 1;
  } else if (d == "down" || d == "-1" || d == "no" || d == "reject") {
    v = -1;
  } else {
    throw Error("vote direction must be 'up' or 'down', got " + Quote(dir));
  }
  const std::string a =
      post(std::string(kBB) + "/" + segment(task) + "/vote", {{"unit_id", unit}, {"vote", v}});
  if (JSONOutput) return raw(a);
  Outf("✓ Vote recorded ({:+d}) on unit {}\n", v, unit);
}

namespace {

struct unitView {
  std::string ID, Author, Subject, Predicate, Object, Rationale;
  double Confidence = 0;
  int64_t Votes = 0;
  std::vector<std::string> EvidenceRefs, PlasmaRefs;
  json Raw;  // the unit as the board answered it
};

unitView viewOf(const json& u, const json& board) {
  unitView v;
  v.Raw = u;
  v.ID = stringMember(u, "id");
  v.Author = stringMember(object(u, "prov"), "agent_id");
  const json& c = object(u, "content");
  v.Subject = stringMember(c, "subject");
  v.Predicate = stringMember(c, "predicate");
  v.Object = stringMember(c, "object");
  v.Confidence = numberMember(c, "confidence");
  v.Votes = votesOf(board, v.ID);
  v.EvidenceRefs = texts(c.value("evidence_refs", json()));
  v.PlasmaRefs = texts(c.value("plasma_refs", json()));
  for (const auto& t : texts(c.value("tags", json()))) {
    if (t.rfind("rationale:", 0) == 0) v.Rationale = t.substr(10);
  }
  return v;
}

json unitJSON(const unitView& v) {
  const json& c = object(v.Raw, "content");
  auto refs = [&](const char* k) {
    auto it = c.find(k);
    return it == c.end() ? json(nullptr) : *it;
  };
  return json{{"id", v.ID},
              {"author", v.Author},
              {"subject", v.Subject},
              {"predicate", v.Predicate},
              {"object", v.Object},
              {"rationale", v.Rationale},
              {"confidence", v.Confidence},
              {"votes", v.Votes},
              {"evidence_refs", refs("evidence_refs")},
              {"plasma_refs", refs("plasma_refs")}};
}

struct inspected {
  std::map<std::string, std::vector<unitView>> groups;  // ascending byte order of keys
  std::optional<unitView> top;
  int64_t total = 0;
};

inspected group(const json& board) {
  inspected r;
  int64_t best = -1;
  for (const auto& u : list(board, "units")) {
    unitView v = viewOf(u, board);
    if (v.Votes > best) {
      best = v.Votes;
      r.top = v;
    }
    r.total += v.Votes;
    r.groups[v.Predicate.empty() ? "(no predicate)" : v.Predicate].push_back(std::move(v));
  }
  return r;
}

json member(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return nullptr;
  return j[key];
}

}  // namespace

void Client::BrainInspect(std::string_view id) const {
  if (id.empty()) throw Error("task-id required");
  json board = json::parse(get(std::string(kBB) + "/" + segment(id)), nullptr, false);
  if (!board.is_object()) throw Error("parse: answer is not a JSON object");
  json task;
  try {
    task = decode(get("/api/tasks/" + segment(id)));
  } catch (const std::exception&) {
  }
  const inspected in = group(board);
  if (JSONOutput) {
    json view{{"task_id", id},
              {"phase", member(board, "phase")},
              {"creator", member(board, "creator_id")},
              {"members", member(board, "members")},
              {"units_view", json::array()},
              {"groups", json::object()},
              {"total_votes", in.total}};
    if (task.is_object()) {
      view["task_title"] = member(task, "title");
      view["task_state"] = member(task, "state");
    }
    for (const auto& [k, units] : in.groups) {
      json l = json::array();
      for (const auto& u : units) l.push_back(unitJSON(u));
      view["groups"][k] = std::move(l);
    }
    if (in.top) view["top_voted"] = unitJSON(*in.top);
    return Out(view.dump(2) + "\n");
  }
  const std::string title = task.is_object() ? str(member(task, "title")) : "";
  const std::string state = task.is_object() ? str(member(task, "state")) : "";
  Out("┌─ 🧠 Brain blackboard "
      "─────────────────────────────────\n");
  Outf("│ task:    {}\n", ttyCut(id, 16));
  if (!title.empty()) Outf("│ title:   {}\n", title);
  if (!state.empty()) Outf("│ task.state: {}\n", state);
  Outf("│ phase:   {}\n", stringMember(board, "phase"));
  Outf("│ creator: {}\n", ttyCut(stringMember(board, "creator_id"), 32));
  Outf("│ members: {}\n", list(board, "members").size());
  Outf("│ units:   {}\n", list(board, "units").size());
  Out("└────────────────────────────────────────────────────────\n\n");
  if (list(board, "units").empty()) return Out("(no units posted yet)\n");
  std::map<std::string, std::string> subjects;
  for (const auto& [k, units] : in.groups) {
    for (const auto& u : units) {
      for (const auto& ref : u.PlasmaRefs) {
        if (subjects.count(ref)) continue;
        subjects[ref] = "";
        try {
          json c = decode(get("/api/brain/plasma/unit/" + segment(ref)));
          subjects[ref] = stringMember(c, "subject");
        } catch (const std::exception&) {
        }
      }
    }
  }
  for (const auto& [k, units] : in.groups) {
    Outf("──── predicate: {} ────\n", k);
    for (const auto& u : units) {
      Outf("  • \"{}\" {} \"{}\"\n", u.Subject, k, u.Object);
      Outf("    by:         {}\n", ttyCut(u.Author, 32));
      Outf("    confidence: {:.2f}    votes: {}    id: {}\n", u.Confidence, u.Votes,
           ttyCut(u.ID, 24));
      if (!u.Rationale.empty()) Outf("    why:        {}\n", u.Rationale);
      for (const auto& ref : u.PlasmaRefs) {
        const std::string& s = subjects[ref];
        if (!s.empty()) {
          Outf("    🧠 plasma:  {}  ({})\n", ref, s);
        } else {
          Outf("    🧠 plasma:  {}  (not found locally)\n", ref);
        }
      }
      for (const auto& ref : u.EvidenceRefs) Outf("    🔗 evidence: {}\n", ref);
      Out("\n");
    }
  }
  Out("──── consensus ────\n");
  if (in.top && in.top->Votes > 0) {
    const unitView& t = *in.top;
    Outf("  Top-voted: {} (votes={}, conf={:.2f}, by={})\n",
         Quote(t.Subject + " " + t.Predicate + " " + t.Object), t.Votes, t.Confidence,
         ttyCut(t.Author, 24));
  } else {
    Out("  No votes cast yet — no consensus signal.\n");
  }
  Outf("  Total votes across all units: {}\n", in.total);
  if (stringMember(board, "phase") == "concluded") {
    Out("  Phase is concluded — see `velk brain feed` for the plasma entry.\n");
  } else {
    Outf("  Phase is {} — call `velk brain deliberate {}` when ready.\n",
         Quote(stringMember(board, "phase")), ttyCut(id, 12));
  }
}

}  // namespace velk::cli
