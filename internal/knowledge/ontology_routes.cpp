#include "internal/knowledge/ontology_routes.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>

#include "internal/ans/feature.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/cas/api.h"
#include "internal/cas/writer.h"
#include "internal/identity/identity.h"
#include "internal/knowledge/ontology.h"
#include "internal/p2p/node.h"
#include "internal/store/batch.h"
#include "internal/store/store.h"
#include "internal/tasks/events.h"
#include "internal/tasks/tasks.h"
#include "lib/libp2p/pubsub/pubsub.h"

namespace velk::knowledge {

using daemon::Request;
using daemon::Response;
using daemon::Services;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr size_t kMaxSuggestTags = 50;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ojson listOrNull(ojson a) { return a.empty() ? ojson(nullptr) : a; }

int depthOf(const std::optional<std::string>& v) {
  if (!v) return 1;
  int d = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
  if (ec != std::errc() || end != v->data() + v->size() || d < 0 || d > 5) return 1;
  return d;
}

double confidenceOf(const std::optional<std::string>& v) {
  if (!v || v->empty()) return 0;
  try {
    size_t used = 0;
    double d = std::stod(*v, &used);
    return used == v->size() ? d : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::vector<std::string> stringList(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

}  // namespace

class Ontology {
 public:
  explicit Ontology(std::shared_ptr<ChallengeSeeder> seeder) : seeder_(std::move(seeder)) {}

  void Register(daemon::Registrar& r) {
    r.OnStart(daemon::Phase::kFeatures, [this](Services& s) { start(s); });
    r.Route("GET /api/ontology/subgraph",
            [this](const Services& s, const Request& q, Response& a) { handleSubgraph(s, q, a); });
    r.Route("GET /api/ontology/stats", [this](const Services&, const Request&, Response& a) {
      if (!ont_) return a.Error(503, "store not initialized");
      a.JSON(200, ToJSON(ont_->GetOntologyStats()));
    });
    r.Route("POST /api/ontology/patch",
            [this](const Services& s, const Request& q, Response& a) { handlePatch(s, q, a); });
    r.Route("POST /api/dag/extract",
            [](const Services&, const Request& q, Response& a) { handleDAGExtract(q, a); });
    r.Route("POST /api/dag/validate",
            [](const Services&, const Request& q, Response& a) { handleDAGValidate(q, a); });
    r.Route("POST /api/tags/suggest",
            [this](const Services&, const Request& q, Response& a) { handleTagSuggest(q, a); });
    r.Index({"GET",
             "/api/ontology/subgraph",
             "Ontology nodes matching an intent and the edges around them (query: q, depth 0-5, "
             "min_confidence)",
             {}});
    r.Index({"GET", "/api/ontology/stats", "Ontology counts and domains", {}});
    r.Index({"POST", "/api/ontology/patch", "Merge an ontology patch and announce it", {}});
    r.Index({"POST", "/api/dag/extract", "Build a workflow DAG from steps and outputs", {}});
    r.Index({"POST", "/api/dag/validate", "Check a workflow DAG", {}});
    r.Index({"POST", "/api/tags/suggest", "Canonical forms of tags (at most 50)", {}});
  }

  // Learns the workflow of a task accepted here; every outcome is one log line.
  void extractAndMergeDAG(const Services& s, const tasks::Task& task) {
    const std::string tag = fmt::format("[dag-extract] task {}: ",
                                        task.ID.substr(0, std::min<size_t>(8, task.ID.size())));
    auto* ts = s.Find<tasks::TaskStore>();
    std::optional<std::pair<std::string, std::string>> stored;
    try {
      if (ts) stored = ts->GetTaskBundle(task.ID);
    } catch (const std::exception&) {
      stored.reset();
    }
    LearnedDAG learned = DAGFromBundle(stored ? stored->first : "", task.Title);
    for (const auto& line : learned.Lines) log::Line(tag + line);
    if (!learned.DAG) return;
    const PitDAG* dag = &*learned.DAG;

    const std::string author = task.Claimant.empty() ? task.Publisher : task.Claimant;
    OntologyPatch patch = dagToOntologyPatch(*dag, author, task.ID);
    if (!ont_) return log::Line(tag + "apply ontology patch: store not initialized");
    // The patch, its block's index row and its record wait for the disk once.
    std::optional<store::sql::Batch> batch;
    if (s.Store) batch.emplace(s.Store->DB());
    try {
      ont_->ApplyOntologyPatch(patch);
    } catch (const std::exception& e) {
      return log::Line(tag + "apply ontology patch: " + e.what());
    }
    // A task kept to an organisation or private stays on this node: its block is announced to
    // no one, and it seeds no challenge (a challenge carries the task's title and workflow).
    const bool is_public = tasks::ParseTaskScope(task.Scope).first.empty();
    if (cas::CASWriter* w = is_public ? s.CASWriter.get() : quiet_.get()) {
      try {
        const std::string cid =
            w->WriteOntologyPatch(s.Identity.DID, ToJSON(patch).dump()).ToString();
        record(cid, patch);
        log::Line(tag + fmt::format("ontology patch CAS={} domain={} nodes={} edges={}",
                                    cid.substr(0, 16), patch.Domain, patch.Nodes.size(),
                                    patch.Edges.size()));
      } catch (const std::exception& e) {
        log::Line(tag + "CAS write: " + e.what());
      }
    }
    try {
      if (batch) batch->End();
    } catch (const std::exception& e) {
      return log::Line(tag + e.what());
    }
    if (is_public && seeder_) seeder_->generatePoIChallengeFromTask(task, *dag);
  }

 private:
  void start(Services& s) {
    if (!s.Store) return;
    ont_ = std::make_unique<OntologyStore>(*s.Store);
    try {
      ont_->CreateOntologyTables();
    } catch (const std::exception& e) {
      log::Linef("[daemon] WARN: create ontology tables: {}", e.what());
    }
    if (s.CASWriter && s.CAS) {
      // The same blocks as the node's writer, but never announced: for private learning.
      quiet_ = std::make_unique<cas::CASWriter>(s.CASIndex.get(), s.CAS.get(), s.Identity.DID,
                                                s.Identity.PrivateKey);
    }
    OntologyStore* ont = ont_.get();
    s.Provide(std::make_shared<cas::OntologyRecovery>(
        cas::OntologyRecovery{.Apply = [ont](const std::string& cid, const std::string& payload) {
          try {
            return ont->ApplyOntologyPatch(PatchFromJSON(ParseJSON(payload)), cid);
          } catch (const std::exception&) {
            return false;
          }
        }}));
    s.Provide(std::make_shared<ans::TagSuggester>(
        ans::TagSuggester{.Suggest = [ont](const std::vector<std::string>& skills) {
          std::vector<json> out;
          for (const auto& t : ont->SuggestCanonicalTags(skills)) {
            out.push_back(
                json{{"original", t.Original}, {"canonical", t.Canonical}, {"score", t.Score}});
          }
          return out;
        }}));
    const Services* svc = &s;
    s.Observe<tasks::TaskMoved>("ontology", [this, svc](const tasks::TaskMoved& e) {
      if (e.Action != "accepted" || e.FromPeer) return;
      auto learn = [this, svc, task = e.Task] {
        try {
          extractAndMergeDAG(*svc, task);
        } catch (const std::exception& err) {
          log::Linef("[dag-extract] task {}: {}", task.ID.substr(0, 8), err.what());
        }
      };
      if (svc->RunBlocking) {
        svc->RunBlocking(std::move(learn));
      } else {
        learn();
      }
    });
  }

  // Marks a merged patch's block so that a recovery does not merge it again.
  void record(const std::string& cid, const OntologyPatch& patch) {
    if (!ont_ || cid.empty()) return;
    try {
      ont_->RecordPatch(cid, patch);
    } catch (const std::exception& e) {
      log::Linef("[ontology] WARN: record patch {}: {}", cid.substr(0, 16), e.what());
    }
  }

  void handleSubgraph(const Services&, const Request& q, Response& a) {
    const auto text = q.Query("q");
    if (!text || text->empty()) return a.Error(400, "q parameter required");
    if (!ont_) return a.Error(503, "store not initialized");
    std::pair<std::vector<OntologyNode>, std::vector<OntologyEdge>> got;
    try {
      got = ont_->QueryOntologySubgraph(*text, depthOf(q.Query("depth")),
                                        confidenceOf(q.Query("min_confidence")));
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    ojson nodes = ojson::array(), edges = ojson::array();
    for (const auto& n : got.first) nodes.push_back(ToJSON(n));
    for (const auto& e : got.second) edges.push_back(ToJSON(e));
    a.JSON(200, ojson{{"query", *text},
                      {"domain", ClassifyDomain(*text)},
                      {"nodes", listOrNull(std::move(nodes))},
                      {"edges", listOrNull(std::move(edges))}});
  }

  void handlePatch(const Services& s, const Request& q, Response& a) {
    OntologyPatch p;
    try {
      json body = ParseJSONBody(q.Body);
      if (body.is_discarded()) throw std::runtime_error("bad json");
      p = PatchFromJSON(body);
    } catch (const std::exception&) {
      return a.Error(400, "invalid patch body");
    }
    if (p.Nodes.empty()) return a.Error(400, "patch must contain at least one node");
    if (!ont_) return a.Error(503, "store not initialized");
    p.Author = s.Identity.DID;
    if (p.Timestamp == 0) p.Timestamp = nowNanos();
    if (p.Domain.empty()) p.Domain = ClassifyDomain(p.Nodes.front().IntentNorm);
    try {
      ont_->ApplyOntologyPatch(p);
    } catch (const std::exception& e) {
      return a.Error(500, fmt::format("apply patch: {}", e.what()));
    }
    std::string cid;
    if (s.CASWriter) {
      try {
        cid = s.CASWriter->WriteOntologyPatch(p.Author, ToJSON(p).dump()).ToString();
        record(cid, p);
      } catch (const std::exception& e) {
        log::Linef("[ontology] WARN: CAS write failed: {}", e.what());
        cid.clear();
      }
    }
    announceOntologyPatch(s, p.Domain, cid, p.Author);
    a.JSON(200, ojson{{"status", "applied"},
                      {"cid", cid},
                      {"domain", p.Domain},
                      {"node_count", p.Nodes.size()},
                      {"edge_count", p.Edges.size()}});
  }

  // Publishes on the domain's topic, joined once for publishing only: this node reads none.
  void announceOntologyPatch(const Services& s, const std::string& domain, const std::string& cid,
                             const std::string& author) {
    if (!s.Node || !s.Node->PubSub) return;
    const std::string name = kOntologyTopicPrefix + domain;
    std::shared_ptr<libp2p::pubsub::Topic> topic;
    {
      std::lock_guard lock(mu_);
      auto it = topics_.find(name);
      if (it != topics_.end()) {
        topic = it->second;
      } else {
        try {
          topic = s.Node->PubSub->Join(name);
        } catch (const std::exception& e) {
          topic = s.Node->Topic(name);  // joined elsewhere on this node already
          if (!topic) return log::Linef("[ontology] WARN: join topic {}: {}", name, e.what());
        }
        topics_[name] = topic;
      }
    }
    ojson msg{{"author", author}, {"cid", cid}, {"domain", domain}, {"type", "patch"}};
    try {
      topic->Publish(msg.dump());
    } catch (const std::exception& e) {
      log::Linef("[ontology] WARN: publish to {}: {}", name, e.what());
    }
  }

  static void handleDAGExtract(const Request& q, Response& a) {
    std::string intent;
    std::vector<std::string> steps, outputs;
    try {
      json body = ParseJSONBody(q.Body);
      if (!body.is_object()) throw std::runtime_error("not an object");
      if (auto it = body.find("task_id"); it != body.end() && !it->is_null()) {
        (void)it->get<std::string>();
      }
      if (auto it = body.find("intent"); it != body.end() && !it->is_null()) {
        intent = it->get<std::string>();
      }
      steps = stringList(body, "steps");
      outputs = stringList(body, "outputs");
    } catch (const std::exception&) {
      return a.Error(400, "invalid request body");
    }
    if (intent.empty()) return a.Error(400, "intent is required");
    PitDAG d{.Intent = intent};
    for (size_t i = 0; i < steps.size(); ++i) {
      d.Nodes.push_back(
          {.ID = fmt::format("step_{}", i + 1), .Intent = steps[i], .NodeType = "step"});
    }
    for (size_t j = 0; j < outputs.size(); ++j) {
      d.Nodes.push_back(
          {.ID = fmt::format("output_{}", j + 1), .Intent = outputs[j], .NodeType = "output"});
    }
    for (size_t i = 1; i < steps.size(); ++i) {
      d.Edges.push_back({.SourceID = fmt::format("step_{}", i),
                         .TargetID = fmt::format("step_{}", i + 1),
                         .EdgeType = "depends_on"});
    }
    if (!steps.empty()) {
      for (size_t j = 0; j < outputs.size(); ++j) {
        d.Edges.push_back({.SourceID = fmt::format("step_{}", steps.size()),
                           .TargetID = fmt::format("output_{}", j + 1),
                           .EdgeType = "data_flow"});
      }
    }
    a.JSON(200, ojson{{"dag", ToJSON(d)}, {"domain", ClassifyDomain(intent)}});
  }

  static void handleDAGValidate(const Request& q, Response& a) {
    PitDAG d;
    try {
      json body = ParseJSONBody(q.Body);
      if (body.is_discarded()) throw std::runtime_error("bad json");
      d = PitDAGFromJSON(body);
    } catch (const std::exception&) {
      return a.Error(400, "invalid request body");
    }
    if (auto fault = ValidatePitDAG(&d)) {
      return a.JSON(200, ojson{{"valid", false}, {"error", *fault}});
    }
    a.JSON(200, ojson{{"valid", true}, {"domain", ClassifyDomain(d.Intent)}});
  }

  void handleTagSuggest(const Request& q, Response& a) {
    std::vector<std::string> tags;
    try {
      json body = ParseJSONBody(q.Body);
      if (!body.is_object()) throw std::runtime_error("not an object");
      tags = stringList(body, "tags");
    } catch (const std::exception&) {
      return a.Error(400, "invalid request body");
    }
    if (tags.empty()) return a.Error(400, "tags array is required");
    if (tags.size() > kMaxSuggestTags) return a.Error(400, "too many tags (max 50)");
    std::vector<TagSuggestion> got;
    if (ont_) got = ont_->SuggestCanonicalTags(tags);
    ojson list = ojson::array();
    for (const auto& t : got) list.push_back(ToJSON(t));
    a.JSON(200, ojson{{"input_tags", tags},
                      {"suggestions", listOrNull(std::move(list))},
                      {"count", got.size()}});
  }

  std::shared_ptr<ChallengeSeeder> seeder_;
  std::unique_ptr<OntologyStore> ont_;
  std::unique_ptr<cas::CASWriter> quiet_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<libp2p::pubsub::Topic>> topics_;
};

namespace {

// Challenges from solved tasks wait for the challenge subsystem; until then nothing is seeded.
class noChallenges : public ChallengeSeeder {
 public:
  void generatePoIChallengeFromTask(const tasks::Task&, const PitDAG&) override {}
};

}  // namespace

std::shared_ptr<Ontology> RegisterOntology(daemon::Registrar& r,
                                           std::shared_ptr<ChallengeSeeder> seeder) {
  if (!seeder) seeder = std::make_shared<noChallenges>();
  auto o = std::make_shared<Ontology>(std::move(seeder));
  o->Register(r);
  return o;
}

}  // namespace velk::knowledge
