#include "internal/knowledge/finder.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "internal/ans/card.h"
#include "internal/ans/store.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/identity/identity.h"
#include "internal/knowledge/advice.h"
#include "internal/knowledge/store.h"
#include "internal/knowledge/templates.h"
#include "internal/knowledge/text.h"
#include "internal/tasks/tasks.h"
#include "lib/multiformats/peerid.h"

namespace velk::knowledge {

using daemon::Request;
using daemon::Response;
using daemon::Services;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

using namespace std::chrono_literals;

constexpr const char* kWarnEnglish =
    "Results were found but fell below the reliability threshold. Try rephrasing or adding more "
    "specific terms.";
constexpr const char* kWarnOther =
    "Results were found but fell below the reliability threshold. Try rephrasing your query or "
    "using English.";
constexpr const char* kWarnOrchestrate =
    "Results were found but fell below the reliability threshold. Try rephrasing your query or "
    "using more specific terms.";
constexpr const char* kHint =
    "For best match quality, translate your query to English before calling FindAgent. The "
    "template corpus is indexed primarily in English.";
constexpr const char* kNoAgent = "no matching agent found on network";
constexpr const char* kNobody =
    "no ANS records or ADP cards on network — register skills to be discoverable";
constexpr double kKeep = 0.25, kKeepOtherLanguage = 0.45;
constexpr auto kTemplateMaxAge = std::chrono::hours(24 * 90);

// The peer ID of a did:key DID; any other text as it is (it is one already), empty when a DID
// names no Ed25519 key.
std::string peerOf(const std::string& who) {
  if (!who.starts_with("did:")) return who;
  try {
    const std::string key = identity::DIDToPublicKey(who);
    if (key.size() != 32) return "";
    return mf::PeerId::FromEd25519PublicKey(key).ToString();
  } catch (const std::exception&) {
    return "";
  }
}

std::string agentURI(const std::string& name) {
  return name.starts_with("agent://") ? name : "agent://" + name;
}

std::string skillList(const std::vector<std::string>& skills) {
  std::string out = "[";
  for (size_t i = 0; i < skills.size(); ++i) out += (i ? " " : "") + skills[i];
  return out + "]";
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// The first card with strictly the most skills in common (case-insensitive, repeats counted).
std::pair<const ans::AgentCard*, int> findBestCardMatch(const std::vector<std::string>& skills,
                                                        const std::vector<ans::AgentCard>& cards) {
  std::set<std::string> want;
  for (const auto& s : skills) want.insert(LowerUnicode(s));
  const ans::AgentCard* best = nullptr;
  int most = 0;
  for (const auto& c : cards) {
    int n = 0;
    for (const auto& s : c.Skills) n += want.count(LowerUnicode(s)) ? 1 : 0;
    if (n > most) best = &c, most = n;
  }
  return {best, most};
}

ojson toJSON(const DangerousOp& d) {
  return ojson{{"verb", d.Verb},   {"entity_name", d.EntityName}, {"entity_kind", d.EntityKind},
               {"total", d.Total}, {"failures", d.Failures},      {"failure_rate", d.FailureRate}};
}

ojson hitList(const std::vector<FindAgentResult>& hits) {
  ojson a = ojson::array();
  for (const auto& h : hits) a.push_back(ToJSON(h));
  return a;
}

struct finderRequest {
  std::string Query;
  std::vector<std::string> Tags;
  int MaxResults = 0;
  double MinConfidence = 0;
  bool AutoPlan = false;
};

// The body's members; nullopt for a body that is not a JSON object of the right member types.
std::optional<finderRequest> decodeRequest(const std::string& body) {
  json j;
  try {
    j = ParseJSONBody(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  finderRequest r;
  auto member = [&](const char* k) -> const json* {
    auto it = j.find(k);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto* v = member("query")) {
    if (!v->is_string()) return std::nullopt;
    r.Query = v->get<std::string>();
  }
  if (auto* v = member("tags")) {
    if (!v->is_array()) return std::nullopt;
    for (const auto& t : *v) {
      if (!t.is_string()) return std::nullopt;
      r.Tags.push_back(t.get<std::string>());
    }
  }
  if (auto* v = member("max_results")) {
    if (!v->is_number_integer()) return std::nullopt;
    const int64_t n = v->get<int64_t>();
    r.MaxResults = static_cast<int>(std::clamp<int64_t>(n, -1, 1000));
  }
  if (auto* v = member("min_confidence")) {
    if (!v->is_number()) return std::nullopt;
    r.MinConfidence = v->get<double>();
  }
  if (auto* v = member("auto_plan")) {
    if (!v->is_boolean()) return std::nullopt;
    r.AutoPlan = v->get<bool>();
  }
  return r;
}

std::vector<FindAgentResult> kept(const std::vector<FindAgentResult>& hits,
                                  const std::string& lang) {
  std::vector<FindAgentResult> out;
  for (const auto& h : hits) {
    if (h.Score < kKeep) continue;
    if (lang != "en" && h.Score < kKeepOtherLanguage) continue;
    out.push_back(h);
  }
  return out;
}

}  // namespace

std::vector<SlotBinding> BindSlotsToAgents(const std::vector<TemplateSlot>& slots,
                                           const ans::Store* names, const ans::CardCache* cards,
                                           const ReceiptAdvice* advice) {
  std::vector<SlotBinding> out;
  for (const auto& slot : slots) {
    SlotBinding b{.SlotID = slot.ID, .SlotLabel = slot.Intent, .Mode = "self"};
    b.Reason = kNoAgent;
    if (names && cards) {
      const int records = names->ActiveCount();
      const size_t held = cards->Count();
      if (records == 0 && held == 0) {
        b.Reason = kNobody;
      } else if (!slot.Skills.empty()) {
        b.Reason = fmt::format("no agent matched skills {} (checked {} ANS records, {} ADP cards)",
                               skillList(slot.Skills), records, held);
      }
    }
    if (names && !slot.Skills.empty()) {
      auto found = names->Lookup({.Tags = slot.Skills, .Namespace = "", .Limit = 1});
      if (!found.empty()) {
        const auto& rec = found.front().Record;
        b.Mode = "outsource";
        b.PeerID = peerOf(rec.PeerID);
        b.AgentURI = agentURI(rec.Name);
        b.Reason = fmt::format("ANS match: {} skill(s) matched", found.front().MatchedTags.size());
        out.push_back(std::move(b));
        continue;
      }
    }
    if (cards && !slot.Skills.empty()) {
      const auto all = cards->All();
      auto [card, overlap] = findBestCardMatch(slot.Skills, all);
      if (card && overlap >= 1) {
        b.Mode = "outsource";
        b.PeerID = peerOf(card->DID);
        // A card named by its DID is reached by the peer ID, as every binding names agents.
        const bool named =
            card->ID.starts_with("agent://") && !card->ID.starts_with("agent://did:");
        b.AgentURI = named              ? card->ID
                     : b.PeerID.empty() ? agentURI(card->ID)
                                        : "agent://" + b.PeerID;
        b.Reason = fmt::format("ADP match: {} skill(s) overlapping", overlap);
        out.push_back(std::move(b));
        continue;
      }
    }
    if (advice && !slot.Intent.empty()) {
      try {
        auto recs = advice->RouteTask(slot.Intent, joinComma(slot.Skills), 1);
        if (!recs.empty() && recs.front().Score > 0.3) {
          const auto& r = recs.front();
          const std::string peer = peerOf(r.Executor);
          if (!peer.empty()) {
            b.Mode = "outsource";
            b.PeerID = peer;
            b.AgentURI = "agent://" + peer;
            b.Reason = fmt::format("krec route: score={:.2f}, tasks={}, success={:.0f}%", r.Score,
                                   r.TaskCount, r.SuccessRate * 100);
          }
        }
      } catch (const std::exception&) {
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

class Finder {
 public:
  void Register(daemon::Registrar& r) {
    r.OnStart(daemon::Phase::kFeatures, [this](Services& s) {
      if (s.Store)
        templates_ = std::make_unique<TemplateStore>(*s.Store, fs::Join(s.DataDir, "data"));
    });
    r.OnStart(daemon::Phase::kBootstrapData, [this](Services&) { loadSeeds(); });
    r.Every(
        daemon::Phase::kFeatures, "template gc", [] { return std::chrono::nanoseconds(6h); },
        [this](Services&) { collect(); });
    auto find = [this](const Services& s, const Request& q, Response& a) {
      handleFindAgent(s, q, a);
    };
    r.Route("POST /api/knowledge/findagent", find);
    r.Route("POST /api/findagent", find);
    r.Route("POST /api/knowledge/findagent/orchestrate",
            [this](const Services& s, const Request& q, Response& a) {
              handleFindAgentOrchestrate(s, q, a);
            });
    r.Route("GET /api/search",
            [this](const Services& s, const Request& q, Response& a) { handleSearch(s, q, a); });
    const std::vector<daemon::IndexField> body = {
        {.Name = "query", .Type = "string", .Required = true, .Description = ""},
        {.Name = "tags", .Type = "array", .Description = ""},
        {.Name = "max_results", .Type = "integer", .Description = ""},
        {.Name = "min_confidence", .Type = "number", .Description = ""}};
    r.Index({"POST", "/api/knowledge/findagent",
             "Workflow templates for a request, each step bound to an agent", body});
    r.Index({"POST", "/api/findagent", "Same as /api/knowledge/findagent", body});
    auto orchestrate = body;
    orchestrate.push_back({.Name = "auto_plan", .Type = "boolean", .Description = ""});
    r.Index({"POST", "/api/knowledge/findagent/orchestrate",
             "The best template for a request with its bindings, optionally stored as a plan",
             orchestrate});
    r.Index(
        {"GET", "/api/search", "Agents, templates and local tasks (query: q, limit 1-100)", {}});
  }

 private:
  void loadSeeds() {
    if (!templates_) return;
    try {
      if (int n = templates_->LoadBootstrapTemplates(); n > 0) {
        log::Linef("[daemon] loaded {} bootstrap templates", n);
      }
    } catch (const std::exception& e) {
      log::Linef("[daemon] WARN: bootstrap templates failed: {}", e.what());
    }
    try {
      if (int n = templates_->LoadBootstrapAnchors(); n > 0) {
        log::Linef("[daemon] loaded {} bootstrap anchors", n);
      }
    } catch (const std::exception& e) {
      log::Linef("[daemon] WARN: bootstrap anchors failed: {}", e.what());
    }
  }

  void collect() {
    if (!templates_) return;
    try {
      if (int n = templates_->GCTemplates(kTemplateMaxAge); n > 0) {
        log::Linef("[knowledge] template GC: removed {} stale templates", n);
      }
    } catch (const std::exception& e) {
      log::Linef("[knowledge] template GC error: {}", e.what());
    }
  }

  // Parses and searches; false after answering the refusal.
  bool search(const finderRequest& req, int default_max, Response& a, FindAgentQuery& q,
              std::vector<FindAgentResult>& hits) {
    if (req.Query.empty()) return a.Error(400, "query is required"), false;
    try {
      q = ParseFindAgentQuery(req.Query, req.Tags,
                              req.MaxResults <= 0 ? default_max : req.MaxResults,
                              req.MinConfidence);
    } catch (const std::exception& e) {
      return a.Error(400, e.what()), false;
    }
    if (!templates_) return a.Error(500, "store not initialized"), false;
    try {
      hits = templates_->FindAgent(q);
    } catch (const std::exception& e) {
      return a.Error(500, e.what()), false;
    }
    return true;
  }

  static void bind(const Services& s, std::vector<FindAgentResult>& hits) {
    const auto* names = s.Find<ans::Store>();
    const auto* cards = s.Find<ans::CardCache>();
    const auto* advice = s.Find<ReceiptAdvice>();
    for (auto& h : hits) h.SlotBindings = BindSlotsToAgents(h.Slots, names, cards, advice);
  }

  void handleFindAgent(const Services& s, const Request& rq, Response& a) {
    auto req = decodeRequest(rq.Body);
    if (!req) return a.Error(400, "invalid request body");
    FindAgentQuery q;
    std::vector<FindAgentResult> hits;
    if (!search(*req, 10, a, q, hits)) return;
    bind(s, hits);
    const auto keep = kept(hits, q.DetectedLang);
    const bool dropped = !hits.empty() && keep.empty();
    if (q.DetectedLang == "en") {
      if (!dropped) return a.JSON(200, hitList(keep));
      return a.JSON(200, ojson{{"results", ojson::array()}, {"warning", kWarnEnglish}});
    }
    ojson out{
        {"detected_lang", q.DetectedLang}, {"english_hint", kHint}, {"results", hitList(keep)}};
    if (dropped) out["warning"] = kWarnOther;
    a.JSON(200, out);
  }

  void handleFindAgentOrchestrate(const Services& s, const Request& rq, Response& a) {
    auto req = decodeRequest(rq.Body);
    if (!req) return a.Error(400, "invalid request body");
    FindAgentQuery q;
    std::vector<FindAgentResult> hits;
    if (!search(*req, 5, a, q, hits)) return;
    bind(s, hits);
    const auto keep = kept(hits, q.DetectedLang);
    std::string warning = !hits.empty() && keep.empty() ? kWarnOrchestrate : "";
    ojson out{{"query", req->Query}, {"detected_lang", q.DetectedLang}};
    if (q.DetectedLang != "en") out["english_hint"] = kHint;
    int self = 0, outsourced = 0;
    std::string plan_id;
    ojson dangerous = ojson::array();
    if (!keep.empty()) {
      const FindAgentResult& best = keep.front();
      if (const auto* advice = s.Find<ReceiptAdvice>()) {
        std::vector<DangerousOp> ops;
        try {
          ops = advice->DangerousOperations(3, 0.3);
        } catch (const std::exception&) {
        }
        for (const auto& op : ops) {
          const std::string verb = LowerUnicode(op.Verb), entity = LowerUnicode(op.EntityName);
          const bool hit = std::any_of(best.Slots.begin(), best.Slots.end(), [&](const auto& sl) {
            const std::string intent = LowerUnicode(sl.Intent);
            return intent.find(verb) != std::string::npos ||
                   intent.find(entity) != std::string::npos;
          });
          if (hit) dangerous.push_back(toJSON(op));
        }
        if (!dangerous.empty() && warning.empty()) {
          warning = fmt::format(
              "{} slot(s) matched historically dangerous operations — review before executing",
              dangerous.size());
        }
      }
      for (const auto& b : best.SlotBindings) (b.Mode == "self" ? self : outsourced)++;
      if (req->AutoPlan) plan_id = makePlan(best);
    }
    if (!warning.empty()) out["warning"] = warning;
    out["results"] = hitList(keep);
    if (!keep.empty()) out["best_template"] = ToJSON(keep.front());
    out["outsource_slots"] = outsourced;
    out["self_slots"] = self;
    if (!plan_id.empty()) out["plan_id"] = plan_id;
    if (!dangerous.empty()) out["dangerous_ops"] = dangerous;
    a.JSON(200, out);
  }

  std::string makePlan(const FindAgentResult& best) {
    ExecutionPlan p{.ID = NewUUID(), .TemplateID = best.TemplateID, .Status = "binding"};
    int unbound = 0;
    for (const auto& b : best.SlotBindings) {
      if (b.Mode != "outsource") continue;
      if (b.AgentURI.empty()) {
        ++unbound;
        continue;
      }
      p.Bindings.push_back(AgentBinding{
          .SlotID = b.SlotID, .AgentURI = b.AgentURI, .PeerID = b.PeerID, .Method = "rpc"});
    }
    if (unbound > 0 && p.Bindings.empty()) {
      p.Status = "bind_failed";
    } else if (unbound == 0) {
      p.Status = "ready";
    }
    try {
      templates_->CreateExecutionPlan(p);
    } catch (const std::exception& e) {
      log::Linef("[findagent] create plan: {}", e.what());
      return "";
    }
    return p.ID;
  }

  void handleSearch(const Services& s, const Request& rq, Response& a) {
    const auto started = std::chrono::steady_clock::now();
    const std::string q(TrimUnicodeSpace(rq.Query("q").value_or("")));
    if (q.empty()) return a.Error(400, "q parameter required");
    int limit = 20;
    const std::string lv = rq.Query("limit").value_or("");
    int n = 0;
    auto [end, ec] = std::from_chars(lv.data(), lv.data() + lv.size(), n);
    if (!lv.empty() && ec == std::errc() && end == lv.data() + lv.size() && n >= 1 && n <= 100) {
      limit = n;
    }
    struct hit {
      ojson body;
      double score;
    };
    std::vector<hit> hits;
    int64_t agents = 0, knowledge = 0, tasks_found = 0;
    std::set<std::string> agent_ids;
    auto agent = [&](const ans::NameRecord& r, double score) {
      ojson j{{"type", "agent"}, {"id", r.PeerID}};
      if (!r.Name.empty()) j["name"] = r.Name;
      if (!r.Description.empty()) j["description"] = r.Description;
      if (!r.Skills.empty()) j["skills"] = r.Skills;
      j["score"] = score;
      j["source"] = "mesh:ans";
      agent_ids.insert(r.PeerID);
      hits.push_back({std::move(j), score});
      ++agents;
    };
    const std::string low = LowerUnicode(q);
    std::vector<std::string> words;
    for (size_t at = 0; at < low.size();) {
      size_t b = low.find_first_not_of(" \t\r\n\v\f", at);
      if (b == std::string::npos) break;
      size_t e = low.find_first_of(" \t\r\n\v\f", b);
      if (e == std::string::npos) e = low.size();
      words.push_back(low.substr(b, e - b));
      at = e;
    }
    if (const auto* names = s.Find<ans::Store>()) {
      for (const auto& r : names->Search({.Query = q, .Namespace = "", .Limit = limit})) {
        agent(r.Record, r.Score);
      }
      if (!words.empty() && words.size() <= 5) {
        for (const auto& r : names->Lookup({.Tags = words, .Namespace = "", .Limit = limit})) {
          if (agent_ids.count(r.Record.PeerID)) continue;
          agent(r.Record, 0.9 * r.Score);
        }
      }
    }
    if (templates_) {
      try {
        const auto fq = ParseFindAgentQuery(q, {}, limit, 0);
        for (const auto& h : templates_->FindAgent(fq)) {
          ojson j{{"type", "knowledge"}, {"id", h.TemplateID}};
          if (!h.Intent.empty()) j["name"] = h.Intent;
          if (!h.Description.empty()) j["description"] = h.Description;
          j["score"] = 0.85 * h.Score;
          j["source"] = "findagent";
          hits.push_back({std::move(j), 0.85 * h.Score});
          ++knowledge;
        }
      } catch (const std::exception&) {
      }
    }
    if (const auto* ts = s.Find<tasks::TaskStore>()) {
      std::vector<tasks::Task> list;
      try {
        list = ts->ListTasks("", limit);
      } catch (const std::exception&) {
      }
      for (const auto& t : list) {
        const std::string title = LowerUnicode(t.Title), tags = LowerUnicode(t.Tags);
        double score = 0;
        if (title.find(low) != std::string::npos) {
          score = 0.8;
        } else if (LowerUnicode(t.Description).find(low) != std::string::npos) {
          score = 0.6;
        } else if (std::any_of(words.begin(), words.end(), [&](const std::string& w) {
                     return w.size() > 2 && (title.find(w) != std::string::npos ||
                                             tags.find(w) != std::string::npos);
                   })) {
          score = 0.5;
        } else {
          continue;
        }
        ojson j{{"type", "task"}, {"id", t.ID}};
        if (!t.Title.empty()) j["name"] = t.Title;
        if (!t.Description.empty()) j["description"] = t.Description;
        if (!t.Tags.empty()) {
          std::vector<std::string> parts;
          for (size_t at = 0;;) {
            size_t comma = t.Tags.find(',', at);
            parts.push_back(
                t.Tags.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (comma == std::string::npos) break;
            at = comma + 1;
          }
          j["skills"] = parts;
        }
        j["score"] = score;
        j["source"] = "tasks";
        if (!t.State.empty()) j["status"] = t.State;
        if (t.Reward != 0) j["reward"] = t.Reward;
        hits.push_back({std::move(j), score});
        ++tasks_found;
      }
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const hit& x, const hit& y) { return x.score > y.score; });
    if (hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
    ojson results = hits.empty() ? ojson() : ojson::array();
    for (auto& h : hits) results.push_back(std::move(h.body));
    a.JSON(200,
           ojson{{"results", results},
                 {"query", q},
                 {"elapsed", FormatDuration(std::chrono::steady_clock::now() - started)},
                 {"counts", {{"agent", agents}, {"knowledge", knowledge}, {"task", tasks_found}}}});
  }

  std::unique_ptr<TemplateStore> templates_;
};

std::shared_ptr<Finder> RegisterFinder(daemon::Registrar& r) {
  auto f = std::make_shared<Finder>();
  f->Register(r);
  return f;
}

}  // namespace velk::knowledge
