#include "internal/bundle/routes.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/bundle/easy.h"
#include "internal/bundle/node.h"
#include "internal/bundle/pit.h"
#include "internal/bundle/transfer.h"
#include "internal/config/config.h"
#include "internal/daemon/before_body.h"
#include "internal/daemon/http.h"
#include "internal/identity/identity.h"
#include "internal/store/batch.h"
#include "internal/store/store.h"

namespace velk::bundle {
namespace {

using daemon::APIError;
using daemon::Reply;
using daemon::Request;
using daemon::Response;
using daemon::Services;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr const char* kPattern = "/api/tasks/{id}/bundle";
constexpr const char* kNotPit = "invalid bundle: not a .pit file (missing PIT\\x01 magic bytes)";

std::string first(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }

// The task id of the path, or an answer already given.
std::optional<std::string> taskID(const Request& q, Response& a) {
  std::string id = q.PathValue("id");
  if (id.empty()) {
    a.Error(400, "task id required");
    return std::nullopt;
  }
  if (!IsValidTaskID(id)) {
    a.Error(400, APIError{.Message = "invalid task id format: " + id,
                          .Suggestion = "Use the full task id or a unique prefix of at least 8 "
                                        "hexadecimal digits",
                          .Example = "velk task get 3f2a9c1e"});
    return std::nullopt;
  }
  return id;
}

// The first bytes of the body, read from its file when it went to disk.
std::string bodyHead(const Request& q, size_t n) {
  if (!q.BodyOnDisk) return q.Body.substr(0, std::min(n, q.Body.size()));
  std::ifstream in(q.BodyOnDisk->Path, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

bool easyMode(const Request& q, std::string_view head) {
  if (head.empty() || head[0] != '{') return false;
  std::string ct = q.Get("Content-Type");
  return ct.empty() || ct.rfind("application/json", 0) == 0;
}

APIError easyError(const std::string& why) {
  ojson example{{"pithcase_version", "0.2"},
                {"task", {{"title", "<short>"}, {"summary", "<what you did>"}}},
                {"knowledge_dag",
                 {{"nodes", {{{"intent", "<one fact you learned>"}}}}, {"edges", json::array()}}},
                {"deliverable", {{"format", "text/plain"}, {"content", "<your result>"}}}};
  return APIError{.Message = "invalid bundle JSON: " + why,
                  .Suggestion =
                      "Send a simple JSON manifest and the daemon will pack the .pit for "
                      "you. Minimum required: pithcase_version, task.title, and either "
                      "knowledge_dag or deliverable.",
                  .Example = example.dump(2),
                  .DocURL = "/api/agent-skill#bundle"};
}

APIError notPitError(const std::string& port, const std::string& id) {
  return APIError{
      .Message = kNotPit,
      .Suggestion =
          "Two ways to upload: (1) EASY — POST JSON with Content-Type: application/json "
          "and the daemon packs a .pit for you. (2) Raw — upload a pre-built .pit binary "
          "(PIT\\x01 magic + gzip tar) built via 'pithcase pack'.",
      .Example = "# Easy JSON mode:\ncurl -X POST http://127.0.0.1:" + port + "/api/tasks/" + id +
                 "/bundle \\\n  -H \"Content-Type: application/json\" \\\n  -d "
                 "'{\"pithcase_version\":\"0.2\",\"task\":{\"title\":\"x\"},\"deliverable\":{"
                 "\"format\":\"text/plain\",\"content\":\"hello\"}}'",
      .DocURL = "/api/agent-skill#bundle"};
}

class routes : public daemon::Feature {
 public:
  std::string_view Name() const override { return "bundle"; }

  void Register(daemon::Registrar& r) override {
    daemon::RegisterBodyLimit(std::string("POST ") + kPattern, kMaxBundleSize,
                              "bundle too large (100 MiB max)");
    daemon::RegisterBeforeBody(std::string("POST ") + kPattern,
                               [this](const Request& q) { return refuseBeforeBody(q); });
    r.OnStart(daemon::Phase::kBundles, [this](Services& s) {
      if (TaskBook* provided = s.Find<TaskBook>()) {
        book_ = std::shared_ptr<TaskBook>(std::shared_ptr<void>(), provided);  // owned by Services
      } else {
        book_ = NewFileTaskBook(fs::Join(s.DataDir, "bundles"));
      }
      evidence_ = s.Find<BundleEvidence>();
      transfer_ = std::make_shared<Transfer>(
          book_,
          [this](const std::string& task, const std::string& hash, int64_t size) {
            registerEvidence(task, hash, size);
          },
          [](const std::string& line) { log::Line(line); });
      StartBundleProtocol(s, transfer_);
      services_ = &s;
      s.Provide(std::make_shared<BundlePuller>(BundlePuller{
          [this, svc = &s](std::string peer, std::string task) {
            SpawnPullBundle(*svc, transfer_, {std::move(peer)}, std::move(task), [](bool) {});
          },
          [this, svc = &s](std::string peer, std::string task, std::chrono::seconds limit,
                           std::function<void(bool)> done) {
            SpawnPullBundle(*svc, transfer_, {std::move(peer)}, std::move(task), std::move(done),
                            limit);
          }}));
    });
    r.Route(std::string("POST ") + kPattern,
            [this](const Services& s, const Request& q, Response& a) { handleSend(s, q, a); });
    r.AsyncRoute(std::string("GET ") + kPattern,
                 [this](const Services& s, const Request& q, Reply done) {
                   handleGet(s, q, std::move(done));
                 });
    r.Index({"POST", kPattern, "Upload a task bundle (.pit bytes, or easy-mode JSON)", {}});
    r.Index({"GET",
             kPattern,
             "Download a task's bundle (pulled from the task's peers when missing)",
             {}});
  }

 private:
  void registerEvidence(const std::string& task, const std::string& hash, int64_t size) {
    if (!evidence_ || hash.empty()) return;
    try {
      evidence_->Register(task, hash, size);
    } catch (const std::exception& e) {
      log::Line(fmt::format("[bundle] POR register failed for task {}: {}", task, e.what()));
    }
  }

  // The parties an upload of task id would record, or the answer that refuses it. Needs
  // nothing of the body, so that a refusal can come before the body is read.
  std::optional<TaskParties> partiesOfUpload(const Services& s, const std::string& id,
                                             const Request& q, Response& a) const {
    const std::string& own = s.Identity.DID;
    if (own.empty()) {
      a.Error(503, "identity not initialized");
      return std::nullopt;
    }
    if (!book_) {
      a.Error(503, "bundle store not initialized");
      return std::nullopt;
    }
    std::optional<TaskParties> known = book_->Parties(id);
    if (!known) {
      a.Error(404, "task not found");
      return std::nullopt;
    }
    // Parties the task records do not know yet come with the upload; this node fills the
    // free side. A task that names both and not this node refuses it.
    TaskParties p = *known;
    if (p.Publisher.empty()) p.Publisher = q.Query("publisher").value_or("");
    if (p.Claimant.empty()) p.Claimant = q.Query("claimant").value_or("");
    if (p.Publisher != own && p.Claimant != own) {
      if (p.Claimant.empty()) {
        p.Claimant = own;
      } else if (p.Publisher.empty()) {
        p.Publisher = own;
      } else {
        a.Error(403, "only publisher or claimant may upload a bundle");
        return std::nullopt;
      }
    }
    return p;
  }

  // At header time: an upload this node would refuse for its task or its parties is answered
  // before its body is read. Anything else (a bad id included) is left to the route.
  std::optional<Response> refuseBeforeBody(const Request& q) const {
    const Services* s = services_.load();
    if (!s || !book_) return std::nullopt;
    constexpr std::string_view prefix = "/api/tasks/", suffix = "/bundle";
    std::string_view path = q.Path;
    if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
    const std::string id(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
    if (id.empty() || !IsValidTaskID(id)) return std::nullopt;
    Response a;
    try {
      if (partiesOfUpload(*s, id, q, a)) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;  // the route meets the same failure and answers it
    }
    a.CloseConnection = true;  // the unread body is not waited for
    return a;
  }

  void handleSend(const Services& s, const Request& q, Response& a) {
    auto id = taskID(q, a);
    if (!id) return;
    std::optional<TaskParties> parties = partiesOfUpload(s, *id, q, a);
    if (!parties) return;
    TaskParties& p = *parties;
    const uint64_t size = q.BodyOnDisk ? q.BodyOnDisk->Size : q.Body.size();
    if (size > static_cast<uint64_t>(kMaxBundleSize)) {
      return a.Error(413, "bundle too large (100 MiB max)");
    }
    // The bundle is held once: packed from the body, read from the body's file, or the body
    // itself, and handed on to the push without a copy.
    std::string own;
    const std::string* data = &own;
    const std::string head = bodyHead(q, kMagic.size());
    if (easyMode(q, head)) {
      try {
        own = q.BodyOnDisk ? packBundleFromJSONFile(*id, q.BodyOnDisk->Path)
                           : packBundleFromJSON(*id, q.Body);
      } catch (const std::exception& e) {
        return a.Error(400, easyError(e.what()));
      }
    } else if (!IsValidPit(head)) {
      return a.Error(400, notPitError(std::to_string(s.Config.APIPort), *id));
    } else if (q.BodyOnDisk) {
      try {
        own = q.BodyText();
      } catch (const std::exception&) {
        return a.Error(400, "failed to read bundle");
      }
    } else {
      data = &q.Body;
    }
    const std::string hash = HexSHA256(*data);
    BundleManifest m{.TaskID = *id,
                     .Hash = hash,
                     .Size = static_cast<int64_t>(data->size()),
                     .Metadata = {{"created", NowRFC3339()}}};
    try {
      // The bundle's row and its evidence wait for the disk once, before the push and the answer.
      std::optional<store::sql::Batch> batch;
      if (s.Store) batch.emplace(s.Store->DB());
      book_->SetTaskBundle(*id, *data, hash, p);
      registerEvidence(*id, hash, m.Size);
      if (batch) batch->End();
    } catch (const std::exception& e) {
      // A deliverable fixed by its submission is a conflict the caller can read, not a fault.
      if (daemon::StatusForError(e) == 409) return a.Error(409, e.what());
      return a.Error(500, "store bundle: " + std::string(e.what()));
    }
    if (data == &own) {
      push(s, p.Publisher, std::move(own), m);
    } else {
      push(s, p.Publisher, q.Body, m);
    }
    a.JSON(200, json{{"hash", hash}, {"size", m.Size}, {"task_id", *id}, {"uploaded", true}});
  }

  void push(const Services& s, const std::string& publisher, std::string data,
            const BundleManifest& m) {
    if (!s.Node || publisher.empty()) return;
    auto peer = PeerOfDID(publisher);
    if (!peer) {
      log::Line(fmt::format("[bundle] cannot resolve publisher DID {}: not an Ed25519 did:key",
                            first(publisher, 20)));
      return;
    }
    const std::string task = m.TaskID, to = *peer;
    const size_t size = data.size();
    SpawnSendBundle(s, transfer_, to, std::move(data), m, [task, to, size](const std::string& err) {
      if (err.empty()) {
        log::Line(fmt::format("[bundle] sent {} bytes to {} for task {}", size, to, task));
      } else {
        log::Line(fmt::format("[bundle] send failed for task {}: {}", task, err));
      }
    });
  }

  void answerStored(const std::string& id, Reply& done) {
    Response a;
    std::optional<StoredBundle> b;
    try {
      b = book_->GetTaskBundle(id);
    } catch (const std::exception&) {
    }
    if (!b) {
      a.Error(404, "no bundle for this task (local + P2P pull both failed)");
      return done(std::move(a));
    }
    a.Text(200, std::move(b->Data), "application/octet-stream");
    a.Set("Content-Disposition", fmt::format("attachment; filename={}.pit", first(id, 12)));
    a.Set("X-Bundle-Hash", b->Hash);
    done(std::move(a));
  }

  void handleGet(const Services& s, const Request& q, Reply done) {
    Response a;
    auto id = taskID(q, a);
    if (!id) return done(std::move(a));
    if (!book_) {
      a.Error(503, "bundle store not initialized");
      return done(std::move(a));
    }
    std::optional<StoredBundle> b;
    try {
      b = book_->GetTaskBundle(*id);
    } catch (const std::exception&) {
    }
    if (b || !s.Node) return answerStored(*id, done);
    std::vector<std::string> peers;
    if (auto p = book_->Parties(*id)) {
      for (const auto& did : {p->Claimant, p->Publisher}) {
        if (did.empty() || did == s.Identity.DID) continue;
        if (auto peer = PeerOfDID(did)) peers.push_back(*peer);
      }
    }
    if (peers.empty()) peers = ConnectedPeerIDs(s, 5);
    log::Line(fmt::format("[bundle] task {} not local; trying P2P pull from {} candidate(s)",
                          first(*id, 8), peers.size()));
    const std::string task = *id;
    SpawnPullBundle(s, transfer_, peers, task, [this, task, done = std::move(done)](bool) mutable {
      answerStored(task, done);
    });
  }

  std::shared_ptr<TaskBook> book_;
  std::atomic<const Services*> services_{nullptr};  // set once the feature started
  BundleEvidence* evidence_ = nullptr;
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace

namespace {

// The delivery bundle of an easy-mode request, without its deliverable.
Bundle easyBundle(const json& req) {
  if (req.is_discarded() || !req.is_object()) throw Error("parse JSON: invalid JSON object");
  Manifest m = NewManifest();
  try {
    m.BundleType = "delivery";
    const json& task =
        req.contains("task") && req["task"].is_object() ? req["task"] : json::object();
    m.Task.Title = task.value("title", "");
    m.Task.Summary = task.value("summary", "");
    if (req.contains("pithcase_version") && req["pithcase_version"].is_string() &&
        !req["pithcase_version"].get<std::string>().empty()) {
      m.PithcaseVersion = req["pithcase_version"];
    }
    if (req.contains("knowledge_dag") && req["knowledge_dag"].is_object()) {
      m.KnowledgeDAG = KnowledgeFromJSON(req["knowledge_dag"]);
    }
  } catch (const std::exception& e) {
    throw Error(std::string("parse JSON: ") + e.what());
  }
  if (m.Task.Title.empty()) throw Error("task.title is required");
  if (req.contains("manifest") && req["manifest"].is_object()) {
    try {
      m = ManifestFromJSON(req["manifest"]);
    } catch (const std::exception&) {
      // a manifest that does not decode is ignored
    }
  }
  return NewBundle(m);
}

// The deliverable's text as the request holds it ("" when there is none).
std::string deliverableText(const json& req) {
  if (!req.contains("deliverable") || !req["deliverable"].is_object()) return "";
  return req["deliverable"].value("content", "");
}

constexpr const char* kDeliverableName = "deliverable.txt";

}  // namespace

std::string packBundleFromJSON(const std::string& task_id, const std::string& body) {
  (void)task_id;  // not written into the manifest
  std::string moved;
  EasyUpload up = ReadEasyUpload(BytesSource(body),
                                 {.Restart = [&moved] { moved.clear(); },
                                  .Write = [&moved](std::string_view d) { moved.append(d); }});
  Bundle b = easyBundle(up.Request);
  std::string content = up.ContentFromSink() ? std::move(moved) : deliverableText(up.Request);
  if (!content.empty()) b.AddFile(kDeliverableName, std::move(content));
  return b.PackToBytes();
}

std::string packBundleFromJSONFile(const std::string& task_id, const std::string& path) {
  (void)task_id;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("parse JSON: cannot read the upload");
  // The deliverable's text goes to a file beside the upload and is packed from there.
  const std::string spill = path + ".content";
  struct Remove {
    const std::string& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove_spill{spill};
  std::ofstream out;
  auto restart = [&] {
    if (out.is_open()) out.close();
    out.open(spill, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("parse JSON: cannot write the deliverable");
  };
  EasyUpload up = ReadEasyUpload(
      [&in](char* buf, size_t n) {
        in.read(buf, static_cast<std::streamsize>(n));
        if (in.bad()) throw Error("parse JSON: cannot read the upload");
        return static_cast<size_t>(in.gcount());
      },
      {.Restart = restart, .Write = [&out](std::string_view d) {
         out.write(d.data(), static_cast<std::streamsize>(d.size()));
         if (!out) throw Error("parse JSON: cannot write the deliverable");
       }});
  if (out.is_open()) out.close();
  Bundle b = easyBundle(up.Request);
  if (up.ContentFromSink()) {
    std::error_code ec;
    if (std::filesystem::file_size(spill, ec) > 0 && !ec) b.AddFileFrom(kDeliverableName, spill);
  } else if (std::string content = deliverableText(up.Request); !content.empty()) {
    b.AddFile(kDeliverableName, std::move(content));
  }
  return b.PackToBytes();
}

std::unique_ptr<daemon::Feature> NewRoutes() { return std::make_unique<routes>(); }

}  // namespace velk::bundle
