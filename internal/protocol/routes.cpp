#include "internal/protocol/routes.h"

#include <chrono>

#include "internal/base/log.h"
#include "internal/bundle/routes.h"
#include "internal/crypto/primitives.h"
#include "internal/identity/identity.h"
#include "internal/protocol/por.h"
#include "internal/store/store.h"

namespace velk::protocol {
namespace {

using daemon::APIError;
using daemon::Request;
using daemon::Response;
using daemon::Services;

constexpr const char* kEvidenceDocURL = "/api/agent-skill#evidence";
constexpr const char* kEvidenceExample = R"({
  "task_id": "<task-uuid>",
  "type": "deliverable",
  "submitted_at": <unix-seconds>,
  "content": {
    "artifact_cid": "<any-stable-id-for-your-output>",
    "description": "<one-line summary>",
    "format": "text/plain"
  }
})";
constexpr const char* kDecodeSuggestion =
    "Evidence body must be JSON matching the EvidencePackage schema. The most common mistake is "
    "passing content as a string instead of an object. Use type='deliverable' for worker "
    "submissions. submitted_at is unix seconds (int).";
constexpr const char* kValidateSuggestion =
    "EvidencePackage failed validation. Check: id/task_id/submitter non-empty, type \u2208 "
    "{deliverable, check, attestation, bundle}, and content matches the type (deliverable "
    "requires artifact_cid; attestation requires statement; etc).";

std::string newUUID() {
  std::string b = crypto::RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[static_cast<unsigned char>(b[i]) >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

// The answer to a registry write that did not go through. Answering success would leave an
// object that a restart forgets, so the failure is said.
void storeFailed(Response& a, const std::exception& e) {
  if (Is(e, ErrObjectConflict)) return a.Error(409, e.what());
  if (Is(e, ErrContentMismatch)) return a.Error(400, e.what());
  a.Error(500, e.what());
}

bool taskExists(const Services& s, const std::string& id) {
  if (!s.Store) return false;
  return s.Store->DB().QueryRow("SELECT 1 FROM tasks WHERE id = ?", id).has_value();
}

// A stored task bundle as the task's evidence: one object of type "evidence" whose CID is the
// bundle's hash, so a dispute or an acceptance can cite what was delivered. The same bundle
// stored again leaves the one object.
class bundleEvidence : public bundle::BundleEvidence {
 public:
  explicit bundleEvidence(ObjectStore& objects) : objects_(objects) {}
  void Register(const std::string& task_id, const std::string& hash, int64_t size) override {
    objects_.PutProtocolObject(ProtocolObject{
        .CID = hash,
        .ObjType = "evidence",
        .TaskID = task_id,
        .PayloadJSON =
            nlohmann::json{
                {"task_id", task_id}, {"hash", hash}, {"size", size}, {"kind", "task_bundle"}}
                .dump()});
  }

 private:
  ObjectStore& objects_;
};

class routes : public daemon::Feature {
 public:
  std::string_view Name() const override { return "protocol"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kNameStore, [this](Services& s) {
      if (s.Store) objects_ = std::make_unique<ObjectStore>(*s.Store);
      por_ = std::make_shared<POR>(objects_.get());
      s.Provide<POR>(por_);
      if (objects_) s.Provide<bundle::BundleEvidence>(std::make_shared<bundleEvidence>(*objects_));
    });

    documentRoutes<tsir::TaskDoc>(r, "tsir", "TSIR", "invalid TSIR document: ",
                                  [](const tsir::TaskDoc& d) { tsir::Validate(d); });
    documentRoutes<ccp::Contract>(r, "ccp", "CCP", "invalid CCP contract: ",
                                  [](const ccp::Contract& c) { ccp::Validate(c); });
    documentRoutes<ets::Template>(r, "ets", "ETS", "invalid ETS template: ",
                                  [](const ets::Template& t) { ets::Validate(t); });

    r.Route("POST /api/protocol/evidence",
            [this](const Services& s, const Request& q, Response& a) { submitEvidence(s, q, a); });
    r.Route("GET /api/protocol/evidence/{cid}",
            [this](const Services&, const Request& q, Response& a) {
              get(q, a, "evidence", "evidence not found: ");
            });
    r.Route("POST /api/protocol/sediment/{taskID}",
            [this](const Services& s, const Request& q, Response& a) { sediment(s, q, a); });

    for (const auto& [kind, what] : {std::pair{"tsir", "task specification document (TSIR)"},
                                     {"ccp", "task contract (CCP)"},
                                     {"ets", "execution template (ETS)"}}) {
      r.Index({"POST",
               fmt::format("/api/protocol/{}", kind),
               fmt::format("Publish a {} as JSON; answers its CID", what),
               {}});
      r.Index({"GET",
               fmt::format("/api/protocol/{}/{{cid}}", kind),
               fmt::format("Fetch a {} by CID", what),
               {}});
    }
    r.Index({"POST",
             "/api/protocol/evidence",
             "Submit an evidence package for a task",
             {{.Name = "task_id", .Type = "string", .Required = true, .Description = "Task id"},
              {.Name = "type",
               .Type = "string",
               .Required = false,
               .Description = "Evidence type",
               .Enum = "deliverable,check,attestation,bundle",
               .Default = "deliverable"},
              {.Name = "content", .Type = "object", .Required = true, .Description = "Evidence"}}});
    r.Index({"GET", "/api/protocol/evidence/{cid}", "Fetch an evidence package by CID", {}});
    r.Index({"POST",
             "/api/protocol/sediment/{taskID}",
             "Write a task's blackboard out as an execution template",
             {}});
  }

 private:
  template <class Doc, class ValidateFn>
  void documentRoutes(daemon::Registrar& r, std::string kind, std::string label,
                      std::string decode_prefix, ValidateFn validate) {
    r.Route("POST /api/protocol/" + kind,
            [this, kind, decode_prefix, validate](const Services&, const Request& q, Response& a) {
              if (!por_) return a.Error(503, "protocol registry not initialized");
              Doc doc;
              try {
                doc = Doc::UnmarshalJSON(ParseJSON(q.Body));
              } catch (const std::exception& e) {
                return a.Error(400, decode_prefix + e.what());
              }
              try {
                validate(doc);
              } catch (const std::exception& e) {
                return a.Error(400, e.what());
              }
              if constexpr (std::is_same_v<Doc, ccp::Contract>) {
                if (!por_->Load("tsir:" + doc.TaskRef.CID)) {
                  return a.Error(400, "referenced TSIR not found: " + doc.TaskRef.CID);
                }
              }
              std::string cid;
              try {
                cid = doc.CID();
              } catch (const std::exception& e) {
                return a.Error(500, e.what());
              }
              try {
                por_->Store(kind + ":" + cid, std::move(doc));
              } catch (const std::exception& e) {
                return storeFailed(a, e);
              }
              a.JSON(201, daemon::ordered_json{{"cid", cid}, {"type", kind}});
            });
    r.Route("GET /api/protocol/" + kind + "/{cid}",
            [this, kind, label](const Services&, const Request& q, Response& a) {
              get(q, a, kind, label + " not found: ");
            });
  }

  void get(const Request& q, Response& a, const std::string& kind, const std::string& missing) {
    std::string cid = q.PathValue("cid");
    ObjectPtr v = por_ ? por_->Load(kind + ":" + cid) : nullptr;
    if (!v) return a.Error(404, missing + cid);
    a.JSON(200, ObjectJSON(*v));
  }

  void submitEvidence(const Services& s, const Request& q, Response& a) {
    auto fail = [&](int status, std::string message, const char* suggestion) {
      a.Error(status, APIError{.Message = std::move(message),
                               .Suggestion = suggestion,
                               .Example = kEvidenceExample,
                               .DocURL = kEvidenceDocURL});
    };
    if (!por_) return a.Error(503, "protocol registry not initialized");
    esdp::EvidencePackage p;
    try {
      p = esdp::EvidencePackage::UnmarshalJSON(ParseJSON(q.Body));
    } catch (const std::exception& e) {
      return fail(400, std::string("invalid evidence package: ") + e.what(), kDecodeSuggestion);
    }
    if (p.ID.empty()) p.ID = newUUID();
    if (p.Submitter.empty()) p.Submitter = s.Identity.DID;
    if (p.SubmittedAt == 0) {
      p.SubmittedAt = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    }
    std::string cid = esdp::ComputeCID(p);
    try {
      esdp::Validate(p);
    } catch (const std::exception& e) {
      return fail(400, e.what(), kValidateSuggestion);
    }
    if (!p.Sig.empty() || p.Submitter != s.Identity.DID) {
      std::string key;
      try {
        key = identity::DIDToPublicKey(p.Submitter);
      } catch (const std::exception& e) {
        return a.Error(400, std::string("esdp: cannot resolve submitter DID: ") + e.what());
      }
      try {
        esdp::Verify(p, key);
      } catch (const std::exception& e) {
        return a.Error(403, e.what());
      }
    }
    if (!taskExists(s, p.TaskID)) return a.Error(404, "esdp: task not found: " + p.TaskID);
    std::string id = p.ID, type = esdp::TypeString(p.Type), author = p.Submitter, task = p.TaskID;
    try {
      por_->StoreWithMeta("evidence:" + cid, std::move(p), task, "", author, {});
    } catch (const std::exception& e) {
      return storeFailed(a, e);
    }
    a.JSON(201, daemon::ordered_json{{"id", id}, {"cid", cid}, {"type", type}});
  }

  void sediment(const Services& s, const Request& q, Response& a) {
    std::string task = q.PathValue("taskID");
    if (task.empty()) return a.Error(400, "taskID required");
    Sedimenter* brain = s.Find<Sedimenter>();
    if (!brain) return a.Error(503, "brain manager not available");
    if (!por_) return a.Error(503, "protocol registry not initialized");
    std::optional<ets::Template> t;
    try {
      t = brain->Sediment(task);
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    if (!t) return a.Error(404, "no blackboard for task " + task);
    std::string cid;
    try {
      cid = t->CID();
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    daemon::ordered_json body{{"cid", cid},
                              {"type", "ets"},
                              {"role", t->EffectiveRole()},
                              {"steps", t->Steps.size()},
                              {"template", t->MarshalJSON()}};
    try {
      por_->Store("ets:" + cid, std::move(*t));
    } catch (const std::exception& e) {
      return storeFailed(a, e);
    }
    a.JSON(201, body);
  }

  std::unique_ptr<ObjectStore> objects_;
  std::shared_ptr<POR> por_;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewRoutes() { return std::make_unique<routes>(); }

}  // namespace velk::protocol
