#include "internal/protocol/ccp.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "internal/base/strings.h"

namespace velk::protocol::ccp {
namespace {

bool in(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// A non-negative product of credits as an integer, fraction dropped, never past 2^64 - 1.
uint64_t truncCredits(double p) {
  if (!(p > 0)) return 0;
  if (p >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(p);
}

void writeCommercial(RecordWriter& r, const Commercial& c) {
  cbor::Writer& w = r.W();
  r.Head(1 + (c.FeeRate != 0) + !c.Tier.empty() + !c.Timeout.empty() + !c.Milestones.empty());
  r.Unsigned(1, c.Reward);
  if (c.FeeRate != 0) r.Double(2, c.FeeRate);
  if (!c.Tier.empty()) r.Text(3, c.Tier);
  if (!c.Timeout.empty()) r.Text(4, c.Timeout);
  if (c.Milestones.empty()) return;
  r.Key(5), w.ArrayHead(c.Milestones.size());
  for (const auto& m : c.Milestones) {
    r.Head(3 + !m.AcceptRef.empty());
    r.Text(1, m.ID), r.Text(2, m.Desc), r.Unsigned(3, m.Amount);
    if (!m.AcceptRef.empty()) r.Text(4, m.AcceptRef);
  }
}

void writeParticipation(RecordWriter& r, const Participation& p) {
  r.Head(1 + p.RequireDeposit + (p.DepositRate != 0) + (p.MaxClaimants != 0) +
         !p.TimeoutClaim.empty() + !p.TimeoutWork.empty() + !p.TimeoutReview.empty());
  r.Text(1, p.Mode);
  if (p.RequireDeposit) r.Bool(2, true);
  if (p.DepositRate != 0) r.Double(3, p.DepositRate);
  if (p.MaxClaimants != 0) r.Unsigned(4, p.MaxClaimants);
  if (!p.TimeoutClaim.empty()) r.Text(5, p.TimeoutClaim);
  if (!p.TimeoutWork.empty()) r.Text(6, p.TimeoutWork);
  if (!p.TimeoutReview.empty()) r.Text(7, p.TimeoutReview);
}

void writeAdjudication(RecordWriter& r, const Adjudication& a) {
  r.Head(1 + !a.DefaultRuling.empty());
  r.ListHead(1, a.Escalation.size());
  for (const auto& s : a.Escalation) {
    r.Head(3 + !s.Timeout.empty() + s.Override);
    r.Text(1, s.From), r.Text(2, s.To), r.Text(3, s.Trigger);
    if (!s.Timeout.empty()) r.Text(4, s.Timeout);
    if (s.Override) r.Bool(5, true);
  }
  if (!a.DefaultRuling.empty()) r.Text(2, a.DefaultRuling);
}

Milestone readMilestone(const cbor::Value& v, std::string_view) {
  Milestone m;
  ForEachField(v, "milestone", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) m.ID = CText(f, "milestone.id");
    if (k == 2) m.Desc = CText(f, "milestone.desc");
    if (k == 3) m.Amount = CUnsigned(f, "milestone.amount");
    if (k == 4) m.AcceptRef = CText(f, "milestone.accept_ref");
  });
  return m;
}

Verification readVerification(const cbor::Value& v, std::string_view) {
  Verification x;
  ForEachField(v, "verification", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) x.AcceptType = CText(f, "verification.accept_type");
    if (k == 2) x.Authority = CText(f, "verification.authority");
    if (k == 3) x.Description = CText(f, "verification.description");
  });
  return x;
}

Term readTerm(const cbor::Value& v, std::string_view) {
  Term t;
  ForEachField(v, "term", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) t.Kind = CText(f, "term.kind");
    if (k == 2) t.Body = CText(f, "term.body");
    if (k == 3) t.Binding = CText(f, "term.binding");
  });
  return t;
}

EscalationStep readStep(const cbor::Value& v, std::string_view) {
  EscalationStep s;
  ForEachField(v, "escalation", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) s.From = CText(f, "escalation.from");
    if (k == 2) s.To = CText(f, "escalation.to");
    if (k == 3) s.Trigger = CText(f, "escalation.trigger");
    if (k == 4) s.Timeout = CText(f, "escalation.timeout");
    if (k == 5) s.Override = CBool(f, "escalation.override");
  });
  return s;
}

void putText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

ordered_json milestoneJSON(const Milestone& m) {
  ordered_json j{{"id", m.ID}, {"desc", m.Desc}, {"amount", m.Amount}};
  putText(j, "accept_ref", m.AcceptRef);
  return j;
}
ordered_json verificationJSON(const Verification& v) {
  ordered_json j{{"accept_type", v.AcceptType}, {"authority", v.Authority}};
  putText(j, "description", v.Description);
  return j;
}
ordered_json termJSON(const Term& t) {
  ordered_json j{{"kind", t.Kind}, {"body", t.Body}};
  putText(j, "binding", t.Binding);
  return j;
}
ordered_json stepJSON(const EscalationStep& s) {
  ordered_json j{{"from", s.From}, {"to", s.To}, {"trigger", s.Trigger}};
  putText(j, "timeout", s.Timeout);
  if (s.Override) j["override"] = true;
  return j;
}

Milestone milestoneFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "milestone");
  return {JText(o, "id", "milestone"), JText(o, "desc", "milestone"),
          JUnsigned(o, "amount", "milestone"), JText(o, "accept_ref", "milestone")};
}
Verification verificationFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "verification");
  return {JText(o, "accept_type", "verification"), JText(o, "authority", "verification"),
          JText(o, "description", "verification")};
}
Term termFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "term");
  return {JText(o, "kind", "term"), JText(o, "body", "term"), JText(o, "binding", "term")};
}
EscalationStep stepFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "escalation");
  return {JText(o, "from", "escalation"), JText(o, "to", "escalation"),
          JText(o, "trigger", "escalation"), JText(o, "timeout", "escalation"),
          JBool(o, "override", "escalation")};
}

const json* present(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

void validateCommercial(const Commercial& c) {
  if (c.Reward > 0) {
    std::string tier = c.EffectiveTier();
    uint64_t min = TierMinimum(tier);
    if (c.Reward < min) {
      FailRule(fmt::format("WF-4: reward {} below tier {} minimum {}", c.Reward, tier, min));
    }
  }
  // Written so that NaN fails too.
  if (!(c.FeeRate >= 0 && c.FeeRate <= 1)) {
    FailRule("WF: fee_rate must be in [0,1], got " + FormatFloat(c.FeeRate));
  }
  if (c.Reward > UINT64_MAX - c.Fee()) {
    FailRule(fmt::format("WF-4: escrow of reward {} overflows", c.Reward));
  }
  if (c.Milestones.empty()) return;
  std::unordered_set<std::string> ids;
  unsigned __int128 sum = 0;
  for (size_t m = 0; m < c.Milestones.size(); ++m) {
    const Milestone& ms = c.Milestones[m];
    if (ms.ID.empty()) FailRule(fmt::format("WF-3: milestone[{}] id must not be empty", m));
    if (!ids.insert(ms.ID).second) FailRule("WF-3: duplicate milestone id " + Quote(ms.ID));
    if (ms.Desc.empty()) FailRule(fmt::format("WF-3: milestone[{}] desc must not be empty", m));
    sum += ms.Amount;  // 128 bits: no list of 64-bit amounts this long can wrap it
  }
  if (sum != c.Reward) {
    FailRule(fmt::format("WF-3: milestone sum {} != reward {}", sum, c.Reward));
  }
}

}  // namespace

uint64_t TierMinimum(std::string_view tier) {
  if (tier == "small") return 500;
  if (tier == "medium") return 1500;
  if (tier == "large") return 5000;
  if (tier == "enterprise") return 20000;
  return 100;
}

std::string DeriveTier(uint64_t reward) {
  if (reward >= 20000) return "enterprise";
  if (reward >= 5000) return "large";
  if (reward >= 1500) return "medium";
  if (reward >= 500) return "small";
  return "micro";
}

uint64_t Commercial::Fee() const {
  return truncCredits(static_cast<double>(Reward) * EffectiveFeeRate());
}

uint64_t Commercial::Escrow() const {
  uint64_t fee = Fee();
  if (Reward > UINT64_MAX - fee) throw Errorf("ccp: escrow of reward {} overflows", Reward);
  return Reward + fee;
}

uint64_t Participation::Deposit(uint64_t reward, double reputation) const {
  uint64_t d =
      std::max(truncCredits(static_cast<double>(reward) * EffectiveDepositRate()), kMinDeposit);
  if (reputation > 100) {
    double discount = std::min(reputation / 1000, 0.5);
    d = std::max(truncCredits(static_cast<double>(d) * (1 - discount)), kMinDeposit);
  }
  return d;
}

std::string Contract::MarshalCBOR() const {
  std::string out;
  RecordWriter r(out);
  cbor::Writer& w = r.W();
  r.Head(2 + Commercial.has_value() + Participation.has_value() + !Verifications.empty() +
         !Terms.empty() + Adjudication.has_value() + !Meta.empty());
  r.Text(1, Version);
  r.Key(2), WriteTaskRef(w, TaskRef);
  if (Commercial) r.Key(3), writeCommercial(r, *Commercial);
  if (Participation) r.Key(4), writeParticipation(r, *Participation);
  if (!Verifications.empty()) {
    r.Key(5), w.ArrayHead(Verifications.size());
    for (const auto& v : Verifications) {
      r.Head(2 + !v.Description.empty());
      r.Text(1, v.AcceptType), r.Text(2, v.Authority);
      if (!v.Description.empty()) r.Text(3, v.Description);
    }
  }
  if (!Terms.empty()) {
    r.Key(6), w.ArrayHead(Terms.size());
    for (const auto& t : Terms) {
      r.Head(2 + !t.Binding.empty());
      r.Text(1, t.Kind), r.Text(2, t.Body);
      if (!t.Binding.empty()) r.Text(3, t.Binding);
    }
  }
  if (Adjudication) r.Key(7), writeAdjudication(r, *Adjudication);
  if (!Meta.empty()) {
    r.Key(8), w.ArrayHead(Meta.size());
    for (const auto& m : Meta) WriteMeta(w, m);
  }
  return out;
}

Contract Contract::UnmarshalCBOR(std::string_view bytes) {
  cbor::Value v = DecodeDocument(bytes, "ccp");
  Contract c;
  ForEachField(v, "ccp", [&](uint64_t k, const cbor::Value& f) {
    switch (k) {
      case 1:
        c.Version = CText(f, "ccp.version");
        break;
      case 2:
        if (!f.IsNull()) c.TaskRef = ReadTaskRef(f, "ccp.task_ref");
        break;
      case 3:
        if (f.IsNull()) break;
        c.Commercial.emplace();
        ForEachField(f, "commercial", [&](uint64_t ck, const cbor::Value& x) {
          if (ck == 1) c.Commercial->Reward = CUnsigned(x, "commercial.reward");
          if (ck == 2) c.Commercial->FeeRate = CFloat(x, "commercial.fee_rate");
          if (ck == 3) c.Commercial->Tier = CText(x, "commercial.tier");
          if (ck == 4) c.Commercial->Timeout = CText(x, "commercial.timeout");
          if (ck == 5)
            c.Commercial->Milestones = CList<Milestone>(x, "commercial.milestones", readMilestone);
        });
        break;
      case 4:
        if (f.IsNull()) break;
        c.Participation.emplace();
        ForEachField(f, "participation", [&](uint64_t pk, const cbor::Value& x) {
          auto& p = *c.Participation;
          if (pk == 1) p.Mode = CText(x, "participation.mode");
          if (pk == 2) p.RequireDeposit = CBool(x, "participation.require_deposit");
          if (pk == 3) p.DepositRate = CFloat(x, "participation.deposit_rate");
          if (pk == 4) p.MaxClaimants = CUnsigned(x, "participation.max_claimants");
          if (pk == 5) p.TimeoutClaim = CText(x, "participation.timeout_claim");
          if (pk == 6) p.TimeoutWork = CText(x, "participation.timeout_work");
          if (pk == 7) p.TimeoutReview = CText(x, "participation.timeout_review");
        });
        break;
      case 5:
        c.Verifications = CList<Verification>(f, "ccp.verifications", readVerification);
        break;
      case 6:
        c.Terms = CList<Term>(f, "ccp.terms", readTerm);
        break;
      case 7:
        if (f.IsNull()) break;
        c.Adjudication.emplace();
        ForEachField(f, "adjudication", [&](uint64_t ak, const cbor::Value& x) {
          if (ak == 1)
            c.Adjudication->Escalation = CList<EscalationStep>(x, "escalation", readStep);
          if (ak == 2) c.Adjudication->DefaultRuling = CText(x, "adjudication.default_ruling");
        });
        break;
      case 8:
        c.Meta = CList<MetaEntry>(f, "ccp.meta", ReadMeta);
        break;
    }
  });
  return c;
}

ordered_json Contract::MarshalJSON() const {
  ordered_json j{{"ccp", Version}, {"task_ref", TaskRefJSON(TaskRef)}};
  if (Commercial) {
    const auto& c = *Commercial;
    ordered_json o{{"reward", c.Reward}};
    if (c.FeeRate != 0) o["fee_rate"] = c.FeeRate;
    putText(o, "tier", c.Tier);
    putText(o, "timeout", c.Timeout);
    if (!c.Milestones.empty()) o["milestones"] = JSONList(c.Milestones, milestoneJSON);
    j["commercial"] = o;
  }
  if (Participation) {
    const auto& p = *Participation;
    ordered_json o{{"mode", p.Mode}};
    if (p.RequireDeposit) o["require_deposit"] = true;
    if (p.DepositRate != 0) o["deposit_rate"] = p.DepositRate;
    if (p.MaxClaimants != 0) o["max_claimants"] = p.MaxClaimants;
    putText(o, "timeout_claim", p.TimeoutClaim);
    putText(o, "timeout_work", p.TimeoutWork);
    putText(o, "timeout_review", p.TimeoutReview);
    j["participation"] = o;
  }
  if (!Verifications.empty()) j["verifications"] = JSONList(Verifications, verificationJSON);
  if (!Terms.empty()) j["terms"] = JSONList(Terms, termJSON);
  if (Adjudication) {
    ordered_json o{{"escalation", JSONList(Adjudication->Escalation, stepJSON)}};
    putText(o, "default_ruling", Adjudication->DefaultRuling);
    j["adjudication"] = o;
  }
  if (!Meta.empty()) j["meta"] = JSONList(Meta, MetaJSON);
  return j;
}

Contract Contract::UnmarshalJSON(const json& j) {
  const json& o = JObject(j, "ccp");
  Contract c;
  c.Version = JText(o, "ccp", "ccp");
  if (const json* r = present(o, "task_ref")) c.TaskRef = TaskRefFromJSON(*r, "task_ref");
  if (const json* x = present(o, "commercial")) {
    const json& m = JObject(*x, "commercial");
    c.Commercial =
        ccp::Commercial{JUnsigned(m, "reward", "commercial"), JFloat(m, "fee_rate", "commercial"),
                        JText(m, "tier", "commercial"), JText(m, "timeout", "commercial"),
                        JList<Milestone>(m, "milestones", "commercial", milestoneFromJSON)};
  }
  if (const json* x = present(o, "participation")) {
    const json& m = JObject(*x, "participation");
    c.Participation = ccp::Participation{
        JText(m, "mode", "participation"),          JBool(m, "require_deposit", "participation"),
        JFloat(m, "deposit_rate", "participation"), JUnsigned(m, "max_claimants", "participation"),
        JText(m, "timeout_claim", "participation"), JText(m, "timeout_work", "participation"),
        JText(m, "timeout_review", "participation")};
  }
  c.Verifications = JList<Verification>(o, "verifications", "ccp", verificationFromJSON);
  c.Terms = JList<Term>(o, "terms", "ccp", termFromJSON);
  if (const json* x = present(o, "adjudication")) {
    const json& m = JObject(*x, "adjudication");
    c.Adjudication =
        ccp::Adjudication{JList<EscalationStep>(m, "escalation", "adjudication", stepFromJSON),
                          JText(m, "default_ruling", "adjudication")};
  }
  c.Meta = JList<MetaEntry>(o, "meta", "ccp", MetaFromJSON);
  return c;
}

std::string Contract::CID() const {
  try {
    return SHA256Hex(MarshalCBOR());
  } catch (const std::exception& e) {
    throw Error::Wrap("ccp cid: cbor encode", e);
  }
}

std::string Contract::String() const {
  return fmt::format("CCP v{} (task_ref={}, reward={}\U0001F41A)", Version, TaskRef.CID,
                     Commercial ? Commercial->Reward : 0);
}

void Validate(const Contract& c) {
  if (c.Version != "1.0") FailRule("WF: unsupported version " + Quote(c.Version));
  if (c.TaskRef.Type != "tsir") {
    FailRule("WF-1: task_ref.type must be \"tsir\", got " + Quote(c.TaskRef.Type));
  }
  if (c.TaskRef.CID.empty()) FailRule("WF-2: task_ref.cid must not be empty");
  if (c.Commercial) validateCommercial(*c.Commercial);
  if (c.Participation) {
    const auto& p = *c.Participation;
    if (!in(p.Mode, {"open", "targeted", "hybrid", "private"})) {
      FailRule("WF: invalid participation mode " + Quote(p.Mode));
    }
    if (p.DepositRate != 0 && !(p.DepositRate > 0 && p.DepositRate <= 1)) {
      FailRule("WF-7: deposit_rate must be in (0,1], got " + FormatFloat(p.DepositRate));
    }
  }
  for (size_t i = 0; i < c.Verifications.size(); ++i) {
    const auto& v = c.Verifications[i];
    if (v.AcceptType.empty()) {
      FailRule(fmt::format("WF-5: verification[{}] accept_type must not be empty", i));
    }
    if (!in(v.Authority, {"submitter", "poster", "platform", "arbiter"})) {
      FailRule(fmt::format("WF-5: verification[{}] invalid authority {}", i, Quote(v.Authority)));
    }
  }
  for (size_t j = 0; j < c.Terms.size(); ++j) {
    const auto& t = c.Terms[j];
    if (!in(t.Kind, {"delegation", "responsibility", "access", "settlement", "process", "other"})) {
      FailRule(fmt::format("WF-9: term[{}] invalid kind {}", j, Quote(t.Kind)));
    }
    if (t.Body.empty()) FailRule(fmt::format("WF-9: term[{}] body must not be empty", j));
  }
  if (c.Adjudication) {
    const auto& a = *c.Adjudication;
    if (a.Escalation.empty()) FailRule("WF-6: adjudication must have at least 1 escalation step");
    for (size_t i = 0; i < a.Escalation.size(); ++i) {
      const auto& s = a.Escalation[i];
      if (s.From.empty()) FailRule(fmt::format("WF-6: escalation[{}] from must not be empty", i));
      if (s.To.empty()) FailRule(fmt::format("WF-6: escalation[{}] to must not be empty", i));
      if (s.Trigger.empty()) {
        FailRule(fmt::format("WF-6: escalation[{}] trigger must not be empty", i));
      }
    }
    if (!a.DefaultRuling.empty() &&
        !in(a.DefaultRuling, {"poster-wins", "claimant-wins", "split", "arbiter-decides"})) {
      FailRule("WF: invalid default_ruling " + Quote(a.DefaultRuling));
    }
  }
  std::unordered_set<std::string> names;
  for (const auto& m : c.Meta) {
    if (m.Name.empty()) FailRule("WF: meta name must not be empty");
    if (!names.insert(m.Name).second) FailRule("WF: duplicate meta name " + Quote(m.Name));
  }
}

}  // namespace velk::protocol::ccp
