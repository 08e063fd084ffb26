#include "internal/clmp/intake.h"

#include <chrono>
#include <future>
#include <limits>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/credits/credits.h"
#include "internal/identity/identity.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/esdp.h"
#include "internal/protocol/objects.h"
#include "internal/protocol/por.h"
#include "internal/tasks/participants.h"
#include "internal/tasks/tasks.h"

namespace velk::clmp {
namespace {

using protocol::ObjectPtr;
using protocol::ProtocolObject;
namespace esdp = protocol::esdp;
namespace tsir = protocol::tsir;
namespace ccp = protocol::ccp;
namespace ets = protocol::ets;

Boards& noBrain() {
  static NoBrain b;
  return b;
}

// A document as this run stored it, or as a row read back from the table (after a restart):
// the row's payload is the document's JSON, checked against its CID when it was stored.
template <class Doc>
std::optional<Doc> asDoc(const protocol::Object& o) {
  if (const auto* d = std::get_if<Doc>(&o)) return *d;
  if (const auto* row = std::get_if<ProtocolObject>(&o)) {
    try {
      return Doc::UnmarshalJSON(protocol::ParseJSON(row->PayloadJSON));
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

template <class Doc>
std::optional<Doc> loadDoc(protocol::POR& reg, const std::string& key) {
  ObjectPtr v = reg.Load(key);
  if (!v) return std::nullopt;
  return asDoc<Doc>(*v);
}

void ignore(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Linef("[clmp] {}: {}", what, e.what());
  }
}

// A record the processing writes (negotiation, invitation): its CID is the SHA-256 of its JSON
// text, so the registry can tell it from any other object.
std::string recordCID(const json& rec) { return protocol::SHA256Hex(rec.dump()); }

}  // namespace

struct Intake::Applied {
  ordered_json Result;
  std::string TaskRef;  // the task the envelope's registry row names
};

std::string InvitedSeatID(const std::string& did) {
  return "invited-" + (did.size() > 12 ? did.substr(did.size() - 12) : did);
}

std::string TitleCut(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t cut = max;
  // Back over at most three continuation bytes to the start of the character they belong to.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) {
    --cut;
  }
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = max;  // no character here
  return std::string(text.substr(0, cut));
}

void RegisterContentRules() {
  protocol::AddContentRule("clmp", [](std::string_view cid, std::string_view payload) {
    Envelope e = Envelope::FromJSON(protocol::ParseJSON(payload));
    if (CID(e) != cid) {
      throw Error(protocol::ErrContentMismatch,
                  fmt::format("por put: clmp content does not match CID {}", cid));
    }
    return e.ToJSON().dump();
  });
  for (const char* type : {"negotiate", "invite"}) {
    protocol::AddContentRule(type, [type](std::string_view cid, std::string_view payload) {
      json j = protocol::ParseJSON(payload);
      if (!j.is_object() || recordCID(j) != cid) {
        throw Error(protocol::ErrContentMismatch,
                    fmt::format("por put: {} content does not match CID {}", type, cid));
      }
      return j.dump();
    });
  }
}

Intake::Intake(IntakeDeps deps) : d_(std::move(deps)) {
  if (!d_.Brain) d_.Brain = &noBrain();
}

int64_t Intake::now() const {
  if (d_.NowMs) return d_.NowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Answer Intake::Handle(const std::string& body) const {
  std::promise<Answer> p;
  auto f = p.get_future();
  Handle(body, [&p](Answer a) { p.set_value(std::move(a)); });
  return f.get();
}

void Intake::Handle(const std::string& body, std::function<void(Answer)> done) const {
  auto fail = [&](int status, std::string message) {
    done(Answer{.Status = status, .Body = {}, .Message = std::move(message)});
  };
  Envelope e;
  try {
    e = Envelope::FromJSON(velk::ParseJSON(body));
  } catch (const std::exception& x) {
    return fail(400, std::string("invalid CLMP envelope: ") + x.what());
  }
  try {
    ValidateEnvelope(e, now());
  } catch (const std::exception& x) {
    return fail(400, x.what());
  }
  std::string key;
  try {
    key = identity::DIDToPublicKey(e.From);
  } catch (const std::exception& x) {
    return fail(400, std::string("clmp: cannot resolve sender DID: ") + x.what());
  }
  try {
    Verify(e, key);
  } catch (const std::exception& x) {
    return fail(403, x.what());
  }
  // After the signature: only the sender itself can use up its identifiers.
  try {
    d_.Guard->Check(e.From, e.ID);
  } catch (const std::exception& x) {
    return fail(Is(x, ErrReplay) ? 409 : 500, x.what());
  }
  std::string id;
  if (e.Type != "task.create") {
    std::string given;
    if (e.Payload.is_object()) {
      auto it = e.Payload.find("task_id");
      if (it != e.Payload.end() && it->is_string()) given = it->get<std::string>();
    }
    if (given.empty()) return fail(400, "clmp: no task_id in envelope payload");
    try {
      id = d_.Tasks->ResolveTaskID(given);
    } catch (const std::exception&) {
      return fail(400, "clmp: task not found: " + given);
    }
    std::optional<tasks::Task> t;
    try {
      t = d_.Tasks->FindTask(id);
    } catch (const std::exception& x) {
      return fail(500, x.what());
    }
    if (!t) return fail(404, "clmp: task not found: " + id);
    try {
      CheckAuthorization(e, t->Publisher, t->Claimant);
    } catch (const std::exception& x) {
      return fail(403, x.what());
    }
    try {
      CheckTransition(e.Type, t->State);
      LamportCheck(e.Clock, t->LamportClock);
    } catch (const std::exception& x) {
      return fail(409, x.what());
    }
  }
  // The answer may come after an evidence pull, when this intake is gone: the work keeps its
  // own copy.
  auto self = std::make_shared<const Intake>(*this);
  auto apply = [self, e, id, done]() {
    Answer a;
    try {
      Applied r = self->process(e, id);
      self->record(e, r.TaskRef);
      a.Body = std::move(r.Result);
    } catch (const std::exception& x) {
      a = Answer{.Status = 400, .Body = {}, .Message = x.what()};
    }
    done(std::move(a));
  };
  if (e.Type == "task.accept" && d_.EnsureEvidence) return d_.EnsureEvidence(id, apply);
  apply();
}

void Intake::record(const Envelope& e, const std::string& task_ref) const {
  ignore("record envelope", [&] {
    const std::string cid = CID(e);
    if (cid.empty()) return;
    d_.Registry->StoreWithMeta("clmp:" + cid, protocol::Object(e.ToJSON()), task_ref, "", e.From,
                               {});
  });
}

Intake::Applied Intake::process(const Envelope& e, const std::string& id) const {
  const std::string& t = e.Type;
  if (t == "task.create") return processCreate(e);
  if (t == "task.negotiate") return processNegotiate(e, id);
  if (t == "task.claim") return processClaim(e, id);
  if (t == "task.invite") return processInvite(e, id);
  if (t == "task.submit") return processSubmit(e, id);
  if (t == "task.accept") return processAccept(e, id);
  if (t == "task.reject") return processReject(e, id);
  if (t == "task.dispute") return processDispute(e, id);
  if (t == "task.cancel") return {tasks::ToJSON(d_.Tasks->CancelTask(id, e.From)), id};
  if (t == "task.abandon") return {tasks::ToJSON(d_.Tasks->AbandonTask(id, e.From)), id};
  if (t == "task.reopen") return {tasks::ToJSON(d_.Tasks->ReopenTask(id, e.From)), id};
  if (t == "task.supersede") return processSupersede(e, id);
  throw Errorf("clmp: unhandled type {}", Quote(t));
}

Intake::Applied Intake::processCreate(const Envelope& e) const {
  const CreatePayload p = ReadCreate(e.Payload);
  std::string title = "Task " + p.TaskID, description;
  if (!p.TSIRCID.empty()) {
    auto doc = loadDoc<tsir::TaskDoc>(*d_.Registry, "tsir:" + p.TSIRCID);
    if (doc && !doc->Tasks.empty()) {
      title = TitleCut(doc->Tasks[0].Intent.Body);
      description = doc->Tasks[0].Intent.Summary;
    }
  }
  std::string tier = "micro";
  int64_t reward = 0;
  if (!p.CCPCID.empty()) {
    auto c = loadDoc<ccp::Contract>(*d_.Registry, "ccp:" + p.CCPCID);
    if (c && c->Commercial) {
      if (c->Commercial->Reward > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw Errorf("clmp: reward {} out of range", c->Commercial->Reward);
      }
      reward = static_cast<int64_t>(c->Commercial->Reward);
      tier = c->Commercial->EffectiveTier();
    }
  }
  tasks::Task t = d_.Tasks->CreateTask(tasks::CreateTaskParams{
      .Publisher = e.From,
      .Title = title,
      .Description = description,
      .Tier = tier,
      .Mode = reward > 0 ? "simple" : "help_wanted",
      .Tags = "",
      .Reward = reward,
  });
  protocol::ObjectStore* objects = d_.Registry->Objects();
  if (!p.TSIRCID.empty()) {
    ignore("link semantic", [&] {
      if (objects) objects->LinkTaskSemantic(t.ID, p.TSIRCID);
    });
    ignore("tsir metadata", [&] {
      d_.Registry->StoreWithMeta("tsir:" + p.TSIRCID, std::nullopt, t.ID, p.TSIRCID, e.From, {});
    });
  }
  std::vector<std::string> to_spec;
  if (!p.TSIRCID.empty()) to_spec.push_back(p.TSIRCID);
  for (const auto& [kind, cid] : {std::pair{"ccp", p.CCPCID}, {"ets", p.ETSCID}}) {
    if (cid.empty()) continue;
    ignore("document metadata", [&] {
      d_.Registry->StoreWithMeta(std::string(kind) + ":" + cid, std::nullopt, t.ID, p.TSIRCID,
                                 e.From, to_spec);
    });
  }
  ignore("publisher row", [&] { tasks::AddParticipant(*d_.Tasks, t.ID, e.From, "publisher", ""); });
  if (auto fresh = d_.Tasks->FindTask(t.ID)) t = *fresh;
  return {tasks::ToJSON(t), t.ID};
}

std::optional<Envelope> Intake::createEnvelopeOf(const std::string& task_id) const {
  std::vector<ProtocolObject> rows;
  try {
    rows = d_.Registry->GetByTaskAndType(task_id, "clmp");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const auto& r : rows) {
    try {
      json j = protocol::ParseJSON(r.PayloadJSON);
      if (j.is_object() && j.value("type", json()) == "task.create") return Envelope::FromJSON(j);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<ccp::Contract> Intake::contractOf(const std::string& task_id) const {
  auto create = createEnvelopeOf(task_id);
  if (!create || !create->Payload.is_object()) return std::nullopt;
  auto it = create->Payload.find("ccp_cid");
  if (it == create->Payload.end() || !it->is_string() || it->get<std::string>().empty()) {
    return std::nullopt;
  }
  return loadDoc<ccp::Contract>(*d_.Registry, "ccp:" + it->get<std::string>());
}

Intake::Applied Intake::processClaim(const Envelope& e, const std::string& id) const {
  (void)d_.Tasks->GetTask(id);
  if (auto c = contractOf(id); c && c->Participation) {
    const auto& part = *c->Participation;
    if ((part.Mode == "targeted" || part.Mode == "private") &&
        !tasks::IsInvited(*d_.Tasks, id, e.From)) {
      throw Errorf("clmp: {} participation mode requires invite before claim", part.Mode);
    }
    const uint64_t limit = part.EffectiveMaxClaimants();
    int64_t count = tasks::ParticipantCount(*d_.Tasks, id);
    const tasks::Task t = d_.Tasks->GetTask(id);
    if (tasks::GetParticipantRole(*d_.Tasks, id, t.Publisher) == "publisher") --count;
    if (static_cast<uint64_t>(std::max<int64_t>(count, 0)) >= limit) {
      throw Errorf("clmp: max claimants {} reached", limit);
    }
  }
  tasks::Task t = d_.Tasks->ClaimTask(id, e.From);
  ignore("claimant row", [&] { tasks::AddParticipant(*d_.Tasks, id, e.From, "claimant", ""); });
  ignore("payout split", [&] {
    d_.Tasks->AddPayoutSplit(tasks::PayoutSplit{.TaskID = id,
                                                .AgentDID = e.From,
                                                .Role = "primary_claimant",
                                                .ShareBps = 10000,
                                                .SeatID = "",
                                                .Committed = false,
                                                .PaidAmount = 0});
  });
  if (!d_.NodeDID.empty()) {
    IntakeDeps deps = d_;
    std::string claimant = e.From;
    auto work = [deps, id, claimant] { Intake(deps).compileBlackboard(id, claimant); };
    if (d_.Background) {
      d_.Background(work);
    } else {
      work();
    }
  }
  return {tasks::ToJSON(t), id};
}

void Intake::compileBlackboard(const std::string& task_id, const std::string& claimant) const {
  if (d_.NodeDID.empty()) return;
  BoardPlan plan{.TaskID = task_id, .NodeDID = d_.NodeDID, .Claimant = claimant};
  std::optional<tsir::TaskDoc> spec;
  if (auto create = createEnvelopeOf(task_id)) {
    // A later reference of a kind replaces an earlier one.
    for (const auto& r : create->Refs) {
      if (r.Type == "tsir") {
        if (auto d = loadDoc<tsir::TaskDoc>(*d_.Registry, "tsir:" + r.CID)) spec = std::move(d);
      } else if (r.Type == "ccp") {
        if (auto c = loadDoc<ccp::Contract>(*d_.Registry, "ccp:" + r.CID)) plan.Contract = c;
      } else if (r.Type == "ets") {
        if (auto t = loadDoc<ets::Template>(*d_.Registry, "ets:" + r.CID)) plan.Template = t;
      }
    }
  }
  std::optional<tasks::Task> t;
  try {
    t = d_.Tasks->FindTask(task_id);
  } catch (const std::exception&) {
  }
  if (!spec) {
    if (!t) return;
    tsir::TaskDoc doc;
    doc.Version = "1.0";
    tsir::Task entry;
    entry.ID = task_id;
    entry.Intent.Body = t->Title + "\n" + t->Description;
    doc.Tasks.push_back(std::move(entry));
    spec = std::move(doc);
  }
  plan.Spec = std::move(*spec);
  if (t) plan.Publisher = t->Publisher;
  try {
    for (const auto& p : tasks::GetParticipants(*d_.Tasks, task_id)) {
      if (p.Role == "invited" && p.AgentDID != claimant) {
        plan.InvitedSeats.push_back(InvitedSeatID(p.AgentDID));
      }
    }
  } catch (const std::exception&) {
  }
  std::optional<size_t> seats;
  try {
    seats = d_.Brain->CompileBlackboard(plan);
  } catch (const std::exception& e) {
    log::Linef("[ascp] warning: compile blackboard for task {}: {}", Prefix(task_id, 8), e.what());
    return;
  }
  if (!seats) {
    log::Linef("[ascp] no brain runs: blackboard for task {} not compiled (claimant={})",
               Prefix(task_id, 8), Prefix(claimant, 8));
    return;
  }
  log::Linef("[ascp] compiled blackboard for task {} ({} seats, claimant={})", Prefix(task_id, 8),
             *seats, Prefix(claimant, 8));
}

void Intake::storeEvidence(const std::string& key, esdp::EvidencePackage p,
                           const std::string& task_id, const std::string& author) const {
  ignore("store evidence", [&] {
    d_.Registry->StoreWithMeta(key, protocol::Object(std::move(p)), task_id, "", author, {});
  });
}

Intake::Applied Intake::processSubmit(const Envelope& e, const std::string& id) const {
  SubmitPayload p;
  try {
    p = ReadSubmit(e.Payload);
  } catch (const std::exception&) {
  }
  std::string result, cid;
  std::optional<esdp::EvidencePackage> pkg;
  if (!p.EvidenceCID.empty()) {
    esdp::Content c;
    c.ArtifactCID = p.EvidenceCID;
    c.Description = "Submitted deliverable";
    pkg = esdp::NewEvidencePackage(credits::NewUUID(), id, e.From, esdp::kDeliverable, c);
    try {
      cid = esdp::ComputeCID(*pkg);
      result = cid;
    } catch (const std::exception&) {
      pkg.reset();
      result = p.EvidenceCID;
    }
  }
  tasks::Task t = d_.Tasks->SubmitTaskWithRun(id, e.From, 0, result);
  // Written once the submission holds, so a refused one leaves no package behind.
  if (pkg) storeEvidence("evidence:" + cid, std::move(*pkg), id, e.From);
  return {tasks::ToJSON(t), id};
}

Intake::Applied Intake::processAccept(const Envelope& e, const std::string& id) const {
  if (auto t = d_.Tasks->FindTask(id); t && !t->Result.empty()) {
    bool found = false;
    try {
      if (auto* objects = d_.Registry->Objects()) {
        objects->VerifyEvidenceExists(t->Result);
        found = true;
      }
    } catch (const std::exception&) {
    }
    if (!found) {
      throw Errorf("evidence gate: deliverable {} not found in POR \u2014 cannot accept",
                   t->Result);
    }
  }
  tasks::Task t = d_.Tasks->AcceptTask(id, e.From);
  esdp::Content c;
  try {
    AcceptPayload a = ReadAccept(e.Payload);
    if (!a.VerificationResults.empty()) {
      ordered_json arr = ordered_json::array();
      for (const auto& r : a.VerificationResults) {
        arr.push_back(ordered_json{{"accept_type", r.AcceptType}, {"result", r.Result}});
      }
      c.Comment = arr.dump();
    }
  } catch (const std::exception&) {
  }
  c.ReviewerDID = e.From;
  c.Statement = "Task accepted";
  c.Rating = 5;
  c.VerifiedOn = now();
  auto pkg = esdp::NewEvidencePackage(credits::NewUUID(), id, e.From, esdp::kAttestation, c);
  ignore("attestation", [&] {
    const std::string cid = esdp::ComputeCID(pkg);
    storeEvidence("evidence:" + cid, std::move(pkg), id, e.From);
  });
  ignore("archive blackboard", [&] { d_.Brain->Archive(id); });
  return {tasks::ToJSON(t), id};
}

Intake::Applied Intake::processReject(const Envelope& e, const std::string& id) const {
  RejectPayload p;
  try {
    p = ReadReject(e.Payload);
  } catch (const std::exception&) {
  }
  tasks::Task t = d_.Tasks->RejectTask(id, e.From, p.Reason);
  std::string statement = p.Reason.empty() ? "Task rejected" : "Task rejected: " + p.Reason;
  if (!p.FailedCriteria.empty()) {
    statement += " [failed: " + json(p.FailedCriteria).dump() + "]";
  }
  esdp::Content c;
  c.ReviewerDID = e.From;
  c.Statement = statement;
  c.Rating = 1;
  c.VerifiedOn = now();
  auto pkg = esdp::NewEvidencePackage(credits::NewUUID(), id, e.From, esdp::kAttestation, c);
  ignore("attestation", [&] {
    const std::string cid = esdp::ComputeCID(pkg);
    storeEvidence("evidence:" + cid, std::move(pkg), id, e.From);
  });
  return {tasks::ToJSON(t), id};
}

Intake::Applied Intake::processDispute(const Envelope& e, const std::string& id) const {
  tasks::Task t = d_.Tasks->DisputeTask(id, e.From);
  DisputePayload p;
  try {
    p = ReadDispute(e.Payload);
  } catch (const std::exception&) {
  }
  esdp::Content c;
  c.Statement = p.Reason.empty() ? "Dispute filed via CLMP" : p.Reason;
  c.Rating = 1;
  auto pkg = esdp::NewEvidencePackage(credits::NewUUID(), id, e.From, esdp::kAttestation, c);
  ignore("attestation", [&] {
    const std::string cid = esdp::ComputeCID(pkg);
    storeEvidence("evidence:" + cid, std::move(pkg), id, e.From);
  });
  return {tasks::ToJSON(t), id};
}

Intake::Applied Intake::processNegotiate(const Envelope& e, const std::string& id) const {
  const NegotiatePayload p = ReadNegotiate(e.Payload);
  if (p.ProposedCCPCID.empty()) throw Error("clmp: negotiate requires proposed_ccp_cid");
  ObjectPtr v = d_.Registry->Load("ccp:" + p.ProposedCCPCID);
  if (!v) throw Errorf("clmp: proposed CCP {} not found", p.ProposedCCPCID);
  json rec{{"envelope_id", e.ID},  {"task_id", id},
           {"from", e.From},       {"proposed_ccp_cid", p.ProposedCCPCID},
           {"message", p.Message}, {"ts", e.TS}};
  ignore("negotiation record", [&] {
    d_.Registry->StoreWithMeta("negotiate:" + recordCID(rec),
                               protocol::Object(ordered_json::parse(rec.dump())), id, "", e.From,
                               {CID(e)});
  });
  ordered_json out{{"status", "negotiation_recorded"}, {"id", e.ID}, {"task_id", id}};
  if (auto c = asDoc<ccp::Contract>(*v); c && c->Commercial) {
    out["proposed_reward"] = c->Commercial->Reward;
    out["proposed_tier"] = c->Commercial->EffectiveTier();
  }
  return {out, id};
}

Intake::Applied Intake::processInvite(const Envelope& e, const std::string& id) const {
  const InvitePayload p = ReadInvite(e.Payload);
  if (p.TargetDID.empty()) throw Error("clmp: invite requires target_did");
  tasks::AddParticipant(*d_.Tasks, id, p.TargetDID, "invited", e.From);
  json rec{{"envelope_id", e.ID},       {"task_id", id},        {"from", e.From},
           {"target_did", p.TargetDID}, {"message", p.Message}, {"ts", e.TS}};
  ignore("invitation record", [&] {
    d_.Registry->StoreWithMeta("invite:" + recordCID(rec),
                               protocol::Object(ordered_json::parse(rec.dump())), id, "", e.From,
                               {CID(e)});
  });
  try {
    d_.Brain->AddInvitedSeat(id, InvitedSeatID(p.TargetDID));
  } catch (const std::exception& x) {
    log::Linef("[clmp] invite: add seat warning: {}", x.what());
  }
  return {
      ordered_json{
          {"status", "invite_sent"}, {"id", e.ID}, {"task_id", id}, {"target_did", p.TargetDID}},
      id};
}

Intake::Applied Intake::processSupersede(const Envelope& e, const std::string& id) const {
  const SupersedePayload p = ReadSupersede(e.Payload);
  if (p.NewTSIRCID.empty()) throw Error("clmp: supersede requires new_tsir_cid");
  // The old task must be cancellable before anything changes: a supersede that is refused
  // leaves both the old task and the accounts as they were.
  const tasks::Task old = d_.Tasks->GetTask(id);
  if (old.State != "created") {
    throw Error::Wrap("clmp: cancel old task for supersede",
                      Error(tasks::ErrInvalidStateTransition));
  }
  if (old.Publisher != e.From) {
    throw Error::Wrap("clmp: cancel old task for supersede", Error(tasks::ErrOnlyPublisher));
  }
  Envelope create{.ID = credits::NewUUID(),
                  .Type = "task.create",
                  .From = e.From,
                  .To = "",
                  .Payload = json{{"task_id", credits::NewUUID()},
                                  {"tsir_cid", p.NewTSIRCID},
                                  {"ccp_cid", p.NewCCPCID},
                                  {"ets_cid", p.NewETSCID}},
                  .Sig = "",
                  .TS = e.TS,
                  .Clock = e.Clock};
  Applied made;
  try {
    made = processCreate(create);
  } catch (const std::exception& x) {
    throw Error::Wrap("clmp: create new task for supersede", x);
  }
  // Kept like any create, so that claims of the new task find its contract.
  record(create, made.TaskRef);
  tasks::Task cancelled;
  try {
    cancelled = d_.Tasks->CancelTask(id, e.From);
  } catch (const std::exception& x) {
    // The old task moved meanwhile: the new one goes too, its escrow back.
    ignore("undo supersede", [&] { d_.Tasks->CancelTask(made.TaskRef, e.From); });
    throw Error::Wrap("clmp: cancel old task for supersede", x);
  }
  return {ordered_json{{"status", "superseded"},
                       {"old_task", tasks::ToJSON(cancelled)},
                       {"new_task", made.Result}},
          id};
}

}  // namespace velk::clmp
