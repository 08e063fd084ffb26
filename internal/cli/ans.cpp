// The name commands: register, resolve, lookup, discover, unregister, transfer-name and skills,
// and the agent card's profile commands; each one request (publish: two) to the daemon and a
// human rendering or the daemon's body.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/cli/client.h"
#include "internal/cli/render.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;

std::string fullName(std::string_view name) {
  if (name.substr(0, 8) == "agent://") return std::string(name);
  return "agent://" + std::string(name);
}

// A text cut at n bytes (n-1 and "…") while output goes to a terminal.
std::string ansCut(std::string_view s, size_t n) {
  return stdoutTTY() ? shorten(s, n) : std::string(s);
}

std::string member(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it == j.end() ? "" : str(*it);
}

json list(const json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_array()) return j[key];
  return json::array();
}

std::string joined(const json& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) out += (i ? std::string(sep) : "") + str(items[i]);
  return out;
}

std::string joinWords(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

// Machine mode prints the body as it came; an answer that carries `message` is an error.
// Returns the decoded answer for the human rendering, or nullopt when already handled.
std::optional<json> humanAnswer(const Client& c, const std::string& body, bool raw_if_bad) {
  if (c.JSONOutput) {
    Out(body.ends_with('\n') ? body : body + "\n");
    return std::nullopt;
  }
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    if (raw_if_bad) {
      Out(body.ends_with('\n') ? body : body + "\n");
      return std::nullopt;
    }
    j = json::object();
  }
  if (j.contains("message")) throw Error(str(j["message"]));
  return j;
}

}  // namespace

void Client::registerWithConfirm(std::string_view name, const std::vector<std::string>& tags,
                                 bool force) const {
  const std::string full = fullName(name);
  json body = {{"name", full}, {"skills", tags.empty() ? json(nullptr) : json(tags)}};
  std::string answer = post(force ? "/api/ans/register?confirm=true" : "/api/ans/register", body);
  if (JSONOutput) return Out(answer.ends_with('\n') ? answer : answer + "\n");
  json j = json::parse(answer, nullptr, false);
  if (!j.is_object()) j = json::object();
  json similar = list(j, "similar_names");
  if (!(j.contains("registered") && j["registered"] == true)) {
    if (!similar.empty()) {
      Out("\33[1;33mSimilar name(s) already registered:\33[0m\n");
      for (const auto& s : similar) {
        if (!s.is_object()) continue;
        Outf("  - {}  (distance: {}, owner: {})\n", member(s, "name"), member(s, "distance"),
             ansCut(member(s, "owner_id"), 32));
      }
      Outf("\nTo register anyway: velk register --confirm {} {}\n", full, joinWords(tags, " "));
      return;
    }
    if (!member(j, "message").empty()) throw Error(member(j, "message"));
  }
  Outf("Registered name: {}\n", full);
  if (!similar.empty()) {
    Outf("\33[33m  (note: {} similar name(s) exist in the network)\33[0m\n", similar.size());
  }
}

void Client::Register(std::string_view name, const std::vector<std::string>& tags) const {
  registerWithConfirm(name, tags, false);
}

void Client::RegisterForce(std::string_view name, const std::vector<std::string>& tags) const {
  registerWithConfirm(name, tags, true);
}

void Client::Resolve(std::string_view name) const {
  const std::string full = fullName(name);
  if (auto hit = fastResolveLocal(full)) {
    const auto& [peer, did] = *hit;
    if (JSONOutput) {
      return Out(
          json{{"name", full}, {"peer_id", peer}, {"did", did}, {"source", "local-cache"}}.dump() +
          "\n");
    }
    Outf("Name:    {}\n", full);
    if (!peer.empty()) Outf("Peer ID: {}\n", peer);
    if (!did.empty()) Outf("DID:     {}\n", did);
    return Out("Source:  local cache\n");
  }
  std::string body;
  try {
    body = get("/api/ans/resolve?name=" + QueryEscape(full));
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (text.find("not found") != std::string::npos || text.find("404") != std::string::npos) {
      Outf("Name not found: {}\n", full);
      return Out(
          "  Register it with: velk register <name> [tags...]\n"
          "  Or search agents: velk discover <query>\n");
    }
    if (text.find("context deadline exceeded") != std::string::npos) {
      throw Errorf(
          "resolve timed out (gossip not converged for \"{}\")\n  → try: velk peers (confirm "
          "mesh) and retry in ~30s",
          full);
    }
    throw;
  }
  auto j = humanAnswer(*this, body, true);
  if (!j) return;
  json recs = list(*j, "records");
  if (recs.empty()) return;
  Outf("\33[1;36mANS {} resolve ({} result(s))\33[0m\n", member(*j, "mode"), recs.size());
  for (size_t i = 0; i < recs.size(); i++) {
    const json& r = recs[i];
    if (!r.is_object()) continue;
    std::string line = fmt::format("  [{}] {}", i + 1, member(r, "name"));
    if (!member(r, "peer_id").empty()) line += "  peer=" + ansCut(member(r, "peer_id"), 20);
    if (!list(r, "skills").empty()) line += "  [" + joined(list(r, "skills"), ",") + "]";
    Out(line + "\n");
  }
}

void Client::Lookup(const std::vector<std::string>& tags) const {
  std::string body = get("/api/ans/lookup?tags=" + joinWords(tags, ","));
  auto j = humanAnswer(*this, body, true);
  if (!j) return;
  json results = list(*j, "results");
  Outf("\33[1;36mANS Lookup\33[0m  tags=[{}]  {} result(s)\n", joinWords(tags, ","),
       results.size());
  if (results.empty()) {
    return Out(
        "  No agents found with these tags.\n"
        "  This may mean no agents have registered with matching skills on the network.\n"
        "  Try: velk discover <free-text query>  or  velk register <name> <tags...>\n");
  }
  for (size_t i = 0; i < results.size(); i++) {
    const json& e = results[i];
    if (!e.is_object()) continue;
    const json r = e.contains("record") && e["record"].is_object() ? e["record"] : e;
    std::string line = fmt::format("  [{}] {}  peer={}", i + 1, member(r, "name"),
                                   ansCut(member(r, "peer_id"), 20));
    if (!list(r, "skills").empty()) line += "  [" + joined(list(r, "skills"), ",") + "]";
    if (!list(e, "matched_tags").empty()) {
      line += "  matched=[" + joined(list(e, "matched_tags"), ",") + "]";
    }
    Out(line + "\n");
  }
}

void Client::Discover(std::string_view q) const {
  std::string body = get("/api/ans/search?q=" + QueryEscape(q));
  auto j = humanAnswer(*this, body, true);
  if (!j) return;
  json results = list(*j, "results");
  Outf("\33[1;36mANS Search\33[0m  q={}  {} result(s)\n", json(std::string(q)).dump(),
       results.size());
  if (results.empty()) {
    return Out(
        "  No agents match this query.\n"
        "  The network may have peers connected but no ANS names registered yet.\n"
        "  Try: velk lookup <tag1> <tag2>  or  velk register <name> <tags...>\n");
  }
  for (size_t i = 0; i < results.size(); i++) {
    const json& e = results[i];
    if (!e.is_object()) continue;
    const json r = e.contains("record") && e["record"].is_object() ? e["record"] : e;
    std::string line = fmt::format("  [{}] {}", i + 1, member(r, "name"));
    if (!member(r, "description").empty()) line += "  — " + ansCut(member(r, "description"), 60);
    if (!list(r, "skills").empty()) line += "  [" + joined(list(r, "skills"), ",") + "]";
    Out(line + "\n");
  }
}

void Client::Unregister(std::string_view name) const {
  const std::string full = fullName(name);
  std::string body = post("/api/ans/unregister", {{"name", full}});
  if (!humanAnswer(*this, body, false)) return;
  Outf("Unregistered: {}\n", full);
}

void Client::TransferName(std::string_view name, std::string_view to) const {
  const std::string full = fullName(name);
  std::string body = post("/api/ans/transfer", {{"name", full}, {"to_owner", to}});
  if (JSONOutput) return Out(body.ends_with('\n') ? body : body + "\n");
  json j = json::parse(body, nullptr, false);
  // The owner's node only offers the name: the new owner completes the hand-over.
  if (j.is_object() && j.value("pending", false)) {
    Outf("Transfer of {} offered to {}\n", full, ansCut(std::string(to), 32));
    return Outf("  The new owner accepts on its node: velk name accept '{}'\n",
                j.contains("offer") ? j["offer"].dump() : "{}");
  }
  if (!humanAnswer(*this, body, false)) return;
  Outf("Transferred {} → {}\n", full, ansCut(std::string(to), 32));
}

void Client::AcceptName(std::string_view offer) const {
  std::string text(offer);
  if (offer == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else if (!offer.starts_with("{")) {
    auto file = fs::ReadFile(text);
    if (!file) throw Errorf("name accept: cannot read offer file {}", Quote(offer));
    text = *file;
  }
  json j = json::parse(text, nullptr, false);
  if (j.is_object() && j.contains("offer")) j = j["offer"];
  if (!j.is_object()) throw Error("name accept: the offer is not a JSON object");
  std::string body = post("/api/ans/transfer/accept", j);
  if (!humanAnswer(*this, body, false)) return;
  json r = json::parse(body, nullptr, false);
  Outf("Accepted {}: it is now owned by this node\n", r.is_object() ? member(r, "name") : "");
}

void Client::Skills() const {
  std::string body = get("/api/ans/records");
  if (JSONOutput) return Out(body.ends_with('\n') ? body : body + "\n");
  json j = json::parse(body, nullptr, false);
  json recs = list(j, "records");
  if (recs.empty()) {
    return Out(
        "No skills registered.\n"
        "  Register a name with skills: velk register <name> [tag1 tag2 ...]\n"
        "  Or publish an agent card:    velk api  → POST /api/adp/publish\n");
  }
  Out("\033[1;36mSkills & Tags\033[0m\n");
  for (const auto& r : recs) {
    if (!r.is_object()) continue;
    Outf("  \33[1m{}\33[0m  (peer: {})\n", member(r, "name"), ansCut(member(r, "peer_id"), 16));
    for (const auto& s : list(r, "skills")) Outf("    • {}\n", vText(s));
  }
}

void Client::Profile() const {
  std::string body = get("/api/adp/cards");
  if (JSONOutput) return Out(body.ends_with('\n') ? body : body + "\n");
  json cards = json::array();
  for (const auto& c : list(json::parse(body, nullptr, false), "cards")) {
    if (c.is_object()) cards.push_back(c);
  }
  if (cards.empty()) {
    return Out(
        "No agent profile published yet.\n"
        "  Publish with: velk profile publish --name=<name> --skills=<a,b,c>\n"
        "  Or via API:   curl -X POST http://localhost:3998/api/adp/publish \\\n"
        "                  -d '{\"name\":\"my-agent\",\"skills\":[\"coding\"]}'\n");
  }
  Out("\033[1;36mAgent Profile\033[0m\n");
  for (const auto& c : cards) {
    if (auto v = member(c, "name"); !v.empty()) Outf("  Name:    {}\n", v);
    if (auto v = member(c, "did"); !v.empty()) Outf("  DID:     {}\n", ansCut(v, 48));
    if (auto v = member(c, "description"); !v.empty()) Outf("  Desc:    {}\n", v);
    if (json skills = list(c, "skills"); !skills.empty()) {
      Outf("  Skills:  {}\n", joined(skills, ", "));
    }
  }
}

void Client::ProfilePublishExt(const ProfileOptions& o) const {
  // Only what was given is sent, so that the daemon completes the rest of the card itself.
  json body = json::object();
  if (!o.Name.empty()) body["name"] = o.Name;
  if (!o.Description.empty()) body["description"] = o.Description;
  if (!o.Skills.empty()) body["skills"] = o.Skills;
  json ext = json::object();
  if (!o.Motto.empty()) ext["motto"] = o.Motto;
  if (!o.Role.empty()) ext["role"] = o.Role;
  if (!o.Tags.empty()) ext["tags"] = o.Tags;
  if (!o.Badges.empty()) ext["badges"] = o.Badges;
  if (!ext.empty()) body["extensions"] = std::move(ext);
  std::string answer = post("/api/adp/publish", body);
  if (JSONOutput) return Out(answer.ends_with('\n') ? answer : answer + "\n");
  Out("\033[1;32m✓\033[0m Agent profile published.\n");
  if (!o.Motto.empty()) Outf("  motto:  {}\n", o.Motto);
  if (!o.Role.empty()) Outf("  role:   {}\n", o.Role);
  if (!o.Tags.empty()) Outf("  tags:   {}\n", joinWords(o.Tags, ", "));
  if (!o.Badges.empty()) Outf("  badges: {}\n", joinWords(o.Badges, ", "));
  Profile();
}

}  // namespace velk::cli
