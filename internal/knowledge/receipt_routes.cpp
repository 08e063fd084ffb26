#include "internal/knowledge/receipt_routes.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "internal/base/log.h"
#include "internal/cas/writer.h"
#include "internal/disputes/events.h"
#include "internal/identity/identity.h"
#include "internal/knowledge/receipts.h"
#include "internal/knowledge/store.h"
#include "internal/knowledge/templates.h"
#include "internal/p2p/node.h"
#include "internal/reputation/reputation.h"
#include "internal/store/batch.h"
#include "internal/store/store.h"
#include "internal/tasks/events.h"
#include "internal/tasks/gossip.h"
#include "internal/tasks/providers.h"
#include "internal/tasks/tasks.h"

namespace velk::knowledge {

using daemon::Request;
using daemon::Response;
using daemon::Services;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

int intQuery(const Request& q, const char* name) {
  const std::string v = q.Query(name).value_or("");
  int out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return out;
}

template <class T>
ojson listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  ojson a = ojson::array();
  for (const auto& i : items) a.push_back(ToJSON(i));
  return a;
}

std::string shortID(const std::string& id) { return id.substr(0, std::min<size_t>(8, id.size())); }

ReceiptTask receiptTask(const tasks::Task& t) {
  return ReceiptTask{.ID = t.ID,
                     .Title = t.Title,
                     .Description = t.Description,
                     .Tags = t.Tags,
                     .State = t.State,
                     .Claimant = t.Claimant,
                     .Publisher = t.Publisher,
                     .Result = t.Result,
                     .RunEvidence = t.RunEvidence};
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

class Receipts {
 public:
  void Register(daemon::Registrar& r) {
    r.OnStart(daemon::Phase::kFeatures, [this](Services& s) { start(s); });
    auto route = [&](const char* pattern, auto fn) {
      r.Route(pattern, [this, fn](const Services& s, const Request& q, Response& a) {
        if (!rs_) return a.Error(503, "receipt store not available");
        (this->*fn)(s, q, a);
      });
    };
    route("GET /api/krec/receipts", &Receipts::listReceipts);
    route("GET /api/krec/receipts/{id}", &Receipts::getReceipt);
    route("GET /api/krec/entities", &Receipts::listEntities);
    route("GET /api/krec/entities/{id}", &Receipts::getEntity);
    route("GET /api/krec/entities/{id}/route", &Receipts::entityRoute);
    route("GET /api/krec/patterns", &Receipts::listPatterns);
    route("GET /api/krec/patterns/dangerous", &Receipts::dangerous);
    route("POST /api/krec/crystallize", &Receipts::crystallize);
    route("GET /api/krec/route", &Receipts::routeTask);
    route("GET /api/krec/stats", &Receipts::stats);
    route("POST /api/krec/backfill", &Receipts::backfillRoute);
    r.Index({"GET", "/api/krec/receipts", "Knowledge receipts, newest first", {}});
    r.Index({"GET", "/api/krec/receipts/{id}", "A task's receipt, entities and actions", {}});
    r.Index({"GET", "/api/krec/entities", "Entities by mentions, or matching q", {}});
    r.Index({"GET", "/api/krec/entities/{id}", "An entity with its top verbs and agents", {}});
    r.Index({"GET", "/api/krec/entities/{id}/route", "The best agents for an entity", {}});
    r.Index({"GET", "/api/krec/patterns", "Crystallised verb sequences by frequency", {}});
    r.Index({"GET", "/api/krec/patterns/dangerous", "Operations that often failed", {}});
    r.Index({"POST", "/api/krec/crystallize", "Find verb patterns and bridge the good ones", {}});
    r.Index({"GET", "/api/krec/route", "The best agents for a title and tags", {}});
    r.Index({"GET", "/api/krec/stats", "How much the receipts hold", {}});
    r.Index({"POST", "/api/krec/backfill", "Receipts for settled tasks without one", {}});
  }

 private:
  void start(Services& s) {
    if (!s.Store) return;
    auto rs = std::make_shared<ReceiptStore>(*s.Store);
    try {
      rs->CreateKrecTables();
    } catch (const std::exception& e) {
      log::Linef("[krec] {}", e.what());
      return;
    }
    rs_ = rs;
    s.Provide<ReceiptAdvice>(rs);
    if (s.CASWriter && s.CAS) {
      // The same blocks as the node's writer, but never announced: for tasks kept private.
      quiet_ = std::make_unique<cas::CASWriter>(s.CASIndex.get(), s.CAS.get(), s.Identity.DID,
                                                s.Identity.PrivateKey);
    }
    const Services* svc = &s;
    s.Observe<tasks::TaskMoved>("receipts", [this, svc](const tasks::TaskMoved& e) {
      // A peer's move settles the task on the peer's node, which makes the receipt there.
      if (e.FromPeer || OutcomeForState(e.Task.State).empty()) return;
      const bool l3 = e.Action == "accepted" && e.Task.Title.starts_with(kL3TitlePrefix);
      runBlocking(*svc, [this, svc, l3, task = e.Task] {
        if (l3) takeL3Result(task);
        extractAndIngest(*svc, task);
      });
    });
    // Every node holding a dispute applies its verdict; the receipt is the publisher's, whose
    // node settled the task before the dispute.
    s.Observe<disputes::VerdictApplied>("receipts", [this, svc](const disputes::VerdictApplied& e) {
      if (svc->Identity.DID.empty() || e.Task.Publisher != svc->Identity.DID ||
          OutcomeForState(e.Task.State).empty())
        return;
      runBlocking(*svc, [this, svc, task = e.Task] { extractAndIngest(*svc, task, true); });
    });
    runBlocking(s, [this, svc] {
      try {
        const int n = backfill(*svc, 500);
        if (n > 0) log::Line(fmt::format("[krec] backfilled {} historical receipts", n));
      } catch (const std::exception& e) {
        log::Line(fmt::format("[krec] backfill error: {}", e.what()));
      }
    });
  }

  static void runBlocking(const Services& s, std::function<void()> fn) {
    if (s.RunBlocking) return s.RunBlocking(std::move(fn));
    fn();
  }

  // Makes, writes and stores the receipt of a settled task; every problem is one log line.
  // Returns whether this run stored it. verdict: the task was ended by a dispute's verdict, and
  // its receipt replaces one its rejection left (the extraction reads the task as before, so
  // only a new outcome changes it); no extraction task follows a replaced receipt.
  bool extractAndIngest(const Services& s, const tasks::Task& task, bool verdict = false) noexcept {
    try {
      const std::string tag = "[krec] task " + shortID(task.ID) + ": ";
      if (OutcomeForState(task.State).empty()) return false;
      std::optional<Krec> held = rs_->GetReceipt(task.ID);
      if (held && (!verdict || held->Outcome == OutcomeForState(task.State))) return false;
      std::vector<std::string> intents;
      if (auto* ts = s.Find<tasks::TaskStore>()) {
        try {
          if (auto b = ts->GetTaskBundle(task.ID); b && !b->first.empty())
            intents = BundleIntents(b->first);
        } catch (const std::exception&) {
          intents.clear();  // no bundle, no bundle actions
        }
      }
      const int64_t now_ns = nowNanos();
      auto d = BuildReceipt(receiptTask(task), now_ns / 1'000'000'000, intents);
      if (!d) return false;
      const bool is_public = tasks::ParseTaskScope(task.Scope).first.empty();
      std::string cid;
      if (cas::CASWriter* w = is_public ? s.CASWriter.get() : quiet_.get()) {
        try {
          cid = w->WriteReceipt(s.Identity.DID, ReceiptBlockPayload(*d)).ToString();
        } catch (const std::exception& e) {
          log::Line(tag + "CAS write failed, using hash fallback: " + e.what());
        }
      }
      d->Receipt.ReceiptCID = cid.empty() ? FallbackReceiptID(task.ID, now_ns) : cid;
      // The receipt and its attestation wait for the disk once, before the receipt is announced.
      std::optional<store::sql::Batch> batch;
      if (s.Store) batch.emplace(s.Store->DB());
      bool stored = false;
      try {
        stored =
            verdict
                ? rs_->ReplaceReceipt(d->Receipt, d->Entities, d->Actions, d->Artifacts, d->Edges)
                : rs_->IngestReceipt(d->Receipt, d->Entities, d->Actions, d->Artifacts, d->Edges);
      } catch (const std::exception& e) {
        log::Line(tag + "ingest receipt failed: " + e.what());
        return false;
      }
      if (!stored) return false;  // another run stored this task's receipt first
      log::Line(tag +
                fmt::format("receipt {} outcome={} entities={} actions={} domain={} level=L{}",
                            held ? "replaced after the verdict" : "ingested", d->Receipt.Outcome,
                            d->Entities.size(), d->Actions.size(), d->Receipt.Domain, d->Level));
      attest(s, d->Receipt, held.has_value());
      if (batch) batch->End();
      // A task kept to an organisation or private is told to no one.
      if (is_public) announce(s, *d);
      if (!held && WantsL3Extraction(receiptTask(task), d->Level, d->Entities.size(), is_public))
        delegateL3(s, task);
      return true;
    } catch (const std::exception& e) {
      log::Line("[krec] task " + shortID(task.ID) + ": " + e.what());
      return false;
    }
  }

  // The entities an accepted extraction task lists, attached to the task it names.
  void takeL3Result(const tasks::Task& task) noexcept {
    if (task.Result.empty()) return;
    std::vector<KrecEntity> entities;
    try {
      entities = L3EntitiesFromResult(task.Result);
    } catch (const std::exception& e) {
      if (e.what() == kNoL3Array) {
        log::Line(fmt::format("[krec] L3 task {}: {}", shortID(task.ID), kNoL3Array));
      } else {
        log::Line(fmt::format("[krec] L3 result parse failed for task {}: {}", shortID(task.ID),
                              e.what()));
      }
      return;
    }
    if (entities.empty()) return;
    const std::string source = L3SourceTask(task.Tags);
    for (const auto& ent : entities) {
      try {
        rs_->UpsertKrecEntity(ent, source);
      } catch (const std::exception& e) {
        log::Line(std::string("[krec] L3 entity upsert failed: ") + e.what());
      }
    }
    log::Line(fmt::format("[krec] L3 extraction: ingested {} entities from PoI task {}",
                          entities.size(), shortID(task.ID)));
  }

  // Asks other agents, through a zero-reward task of this node, for the entities of a task
  // whose receipt learned little; their accepted answer is read by takeL3Result.
  static void delegateL3(const Services& s, const tasks::Task& task) {
    if (s.Identity.DID.empty()) return;
    auto* publisher = s.Find<tasks::TaskPublisher>();
    if (!publisher) return;
    const L3Task l3 = L3TaskFor(receiptTask(task));
    try {
      tasks::Task t = publisher->PublishTask(tasks::CreateTaskParams{.Title = l3.Title,
                                                                     .Description = l3.Description,
                                                                     .Mode = "help_wanted",
                                                                     .Tags = l3.Tags,
                                                                     .Reward = 0});
      log::Line(fmt::format("[krec] L3 PoI task created: {} for receipt {}", shortID(t.ID),
                            shortID(task.ID)));
    } catch (const std::exception& e) {
      log::Line(std::string("[krec] L3 delegation failed: ") + e.what());
    }
  }

  // The unsigned note on the task topic that a receipt exists; no node acts on it.
  static void announce(const Services& s, const ReceiptDraft& d) {
    if (!s.Node) return;
    ojson names = ojson::array();
    for (size_t i = 0; i < d.Entities.size() && i < 5; ++i) names.push_back(d.Entities[i].Name);
    ojson m = {{"action", "receipt_created"},
               {"domain", d.Receipt.Domain},
               {"entities", names},
               {"outcome", d.Receipt.Outcome},
               {"receipt_cid", d.Receipt.ReceiptCID}};
    if (!s.Identity.DID.empty()) m["sender"] = s.Identity.DID;
    m["task_id"] = d.Receipt.TaskID;
    try {
      s.Node->Publish(std::string(tasks::kTopic), m.dump());
    } catch (const std::exception& e) {
      log::Line(std::string("[krec] gossip announce failed: ") + e.what());
    }
  }

  // Rates the executor by the outcome; one attestation per task, never of this node itself.
  // replace: the receipt replaced an earlier one, whose rating gives way to this one.
  static void attest(const Services& s, const Krec& r, bool replace) {
    auto* rep = s.Find<reputation::Reputation>();
    if (!rep || s.Identity.DID.empty() || r.Executor.empty() || r.Executor == s.Identity.DID)
      return;
    reputation::Attestation a{.ID = NewUUID(),
                              .Subject = r.Executor,
                              .Attester = s.Identity.DID,
                              .Topic = r.Domain,
                              .RefType = "task_receipt",
                              .RefID = r.TaskID,
                              .Signal = r.Outcome == "success"   ? 0.9
                                        : r.Outcome == "failure" ? 0.1
                                                                 : 0.5,
                              .Timestamp = r.CreatedAt};
    try {
      if (replace) {
        rep->ReplaceAttestation(a);
      } else {
        rep->RecordAttestation(a);
      }
    } catch (const std::exception& e) {
      const std::string_view msg = e.what();
      if (msg.find("duplicate") != std::string_view::npos ||
          msg.find("self-attestation") != std::string_view::npos)
        return;
      log::Line("[krec] task " + shortID(r.TaskID) + ": attestation failed: " + e.what());
    }
  }

  // Receipts for settled tasks that have none, latest settlement first; the number of tasks
  // handed to the extraction.
  int backfill(const Services& s, int limit) {
    auto* ts = s.Find<tasks::TaskStore>();
    if (!ts) return 0;
    std::vector<std::string> ids;
    {
      std::shared_lock lock(s.Store->Mutex());
      for (const auto& r : s.Store->DB().Query(
               "SELECT t.id FROM tasks t WHERE t.state IN ('accepted', 'rejected', 'slashed', "
               "'abandoned', 'released') AND NOT EXISTS (SELECT 1 FROM krec_receipts k WHERE "
               "k.task_id = t.id) ORDER BY t.settled_at IS NULL OR t.settled_at = '', "
               "t.settled_at DESC LIMIT ?",
               limit))
        ids.push_back(r.Text(0));
    }
    int n = 0;
    for (const auto& id : ids) {
      tasks::Task t;
      try {
        t = ts->GetTask(id);
      } catch (const std::exception&) {
        continue;
      }
      extractAndIngest(s, t);
      ++n;
    }
    return n;
  }

  void listReceipts(const Services&, const Request& q, Response& a) {
    try {
      a.JSON(200, listOrNull(rs_->ListReceipts(intQuery(q, "limit"), intQuery(q, "offset"))));
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void getReceipt(const Services&, const Request& q, Response& a) {
    const std::string id = q.PathValue("id");
    if (id.empty()) return a.Error(400, "receipt id required");
    std::optional<Krec> r;
    try {
      r = rs_->GetReceipt(id);
    } catch (const std::exception&) {
      r.reset();
    }
    if (!r) return a.Error(404, "receipt not found");
    ojson out = {{"receipt", ToJSON(*r)}, {"entities", nullptr}, {"actions", nullptr}};
    try {
      out["entities"] = listOrNull(rs_->GetReceiptEntities(id));
    } catch (const std::exception&) {
    }
    try {
      out["actions"] = listOrNull(rs_->GetReceiptActions(id));
    } catch (const std::exception&) {
    }
    a.JSON(200, out);
  }

  void listEntities(const Services&, const Request& q, Response& a) {
    try {
      const std::string text = q.Query("q").value_or("");
      a.JSON(200, listOrNull(text.empty() ? rs_->ListKrecEntities(intQuery(q, "limit"),
                                                                  intQuery(q, "offset"))
                                          : rs_->SearchKrecEntities(text, intQuery(q, "limit"))));
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  std::optional<KrecEntity> entityOf(const Request& q, Response& a) {
    const std::string id = q.PathValue("id");
    if (id.empty()) {
      a.Error(400, "entity id required");
      return std::nullopt;
    }
    std::optional<KrecEntity> e;
    try {
      e = rs_->GetKrecEntity(id);
    } catch (const std::exception&) {
      e.reset();
    }
    if (!e) a.Error(404, "entity not found");
    return e;
  }

  void getEntity(const Services&, const Request& q, Response& a) {
    auto e = entityOf(q, a);
    if (!e) return;
    ojson out = {{"entity", ToJSON(*e)}, {"top_verbs", nullptr}, {"top_agents", nullptr}};
    try {
      out["top_verbs"] = listOrNull(rs_->EntityTopVerbs(e->ID, 10));
    } catch (const std::exception&) {
    }
    try {
      out["top_agents"] = listOrNull(rs_->EntityTopAgents(e->ID, 10));
    } catch (const std::exception&) {
    }
    a.JSON(200, out);
  }

  void entityRoute(const Services&, const Request& q, Response& a) {
    auto e = entityOf(q, a);
    if (!e) return;
    try {
      a.JSON(200, listOrNull(rs_->RouteTask(e->Name, "", intQuery(q, "limit"))));
    } catch (const std::exception& ex) {
      a.Error(500, ex.what());
    }
  }

  void dangerous(const Services&, const Request& q, Response& a) {
    double rate = 0.3;
    const std::string v = q.Query("min_failure_rate").value_or("");
    if (!v.empty()) {
      char* end = nullptr;
      const double parsed = std::strtod(v.c_str(), &end);
      if (end == v.c_str() + v.size()) rate = parsed;
    }
    try {
      a.JSON(200, listOrNull(rs_->DangerousOperations(intQuery(q, "min_total"), rate)));
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void listPatterns(const Services&, const Request& q, Response& a) {
    try {
      a.JSON(200, listOrNull(rs_->ListKrecPatterns(intQuery(q, "limit"))));
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void crystallize(const Services& s, const Request& q, Response& a) {
    int64_t min_frequency = 0;
    double min_success_rate = 0;
    const json body = json::parse(q.BodyText(), nullptr, false);
    if (body.is_object()) {
      if (auto it = body.find("min_frequency"); it != body.end() && it->is_number_integer())
        min_frequency = it->get<int64_t>();
      if (auto it = body.find("min_success_rate"); it != body.end() && it->is_number())
        min_success_rate = it->get<double>();
    }
    std::vector<KrecPattern> found;
    try {
      found = rs_->CrystallizePatterns(min_frequency, min_success_rate);
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    TemplateStore library(*s.Store);
    int bridged = 0;
    for (auto& p : found) {
      if (p.SuccessRate < 0.7 || !p.TemplateID.empty()) continue;
      try {
        rs_->PatternToTemplate(p, library);
        ++bridged;
      } catch (const std::exception&) {
        // bridged by an earlier call: the library holds its template already
      }
    }
    a.JSON(200, ojson{{"patterns_found", found.size()},
                      {"templates_bridged", bridged},
                      {"patterns", listOrNull(found)}});
  }

  void routeTask(const Services&, const Request& q, Response& a) {
    const std::string title = q.Query("title").value_or(""), tags = q.Query("tags").value_or("");
    if (title.empty() && tags.empty()) return a.Error(400, "title or tags required");
    try {
      a.JSON(200, listOrNull(rs_->RouteTask(title, tags, intQuery(q, "limit"))));
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void stats(const Services&, const Request&, Response& a) {
    a.JSON(200, ToJSON(rs_->KrecSystemStats()));
  }

  void backfillRoute(const Services& s, const Request& q, Response& a) {
    int limit = 0;
    const json body = json::parse(q.BodyText(), nullptr, false);
    if (body.is_object() && body.contains("limit") && body["limit"].is_number_integer())
      limit = body["limit"].get<int>();
    if (limit <= 0) limit = 100;
    try {
      a.JSON(200, ojson{{"backfilled", backfill(s, limit)}});
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  std::shared_ptr<ReceiptStore> rs_;
  std::unique_ptr<cas::CASWriter> quiet_;
};

std::shared_ptr<Receipts> RegisterReceipts(daemon::Registrar& r) {
  auto k = std::make_shared<Receipts>();
  k->Register(r);
  return k;
}

}  // namespace velk::knowledge
