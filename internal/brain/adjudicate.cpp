#include "internal/brain/adjudicate.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/error.h"
#include "internal/brain/psync.h"

namespace velk::brain {
namespace {

struct Candidate {
  const Unit* unit;
  int64_t net = 0;
  double evidenceBonus = 0, valueScore = 0, causalCoherence = 0, smmWeight = 0.5, metaPenalty = 0,
         finalScore = 0;
  std::vector<const Unit*> evidence;
};

struct Cluster {
  std::vector<const Candidate*> members;
  const Candidate& rep() const { return *members.front(); }
};

struct Mean {
  double sum = 0;
  int n = 0;
  double get() const { return n ? sum / n : 0; }
};

bool shareAny(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

std::vector<std::string> sortedUnique(std::set<std::string> s) { return {s.begin(), s.end()}; }

Unit baseConclusion(const BoardState& b, const std::string& node_id, const NowFunc& now) {
  Unit u;
  u.Type = static_cast<uint8_t>(UnitType::kConclusion);
  u.TaskID = b.TaskID;
  u.Prov.AgentID = node_id;
  u.Prov.CreatedAt = now();
  u.Prov.TaskRef = b.TaskID;
  u.Content.Predicate = "concluded";
  Clock clock(node_id.substr(0, 8), now);
  u.CRDT.Stamp = clock.Now();
  return u;
}

Unit emptyConclusion(const BoardState& b, const std::string& node_id, const NowFunc& now) {
  Unit u = baseConclusion(b, node_id, now);
  u.ID = "cog:conclusion:" + b.TaskID + ":empty";
  u.Scope = "local";
  u.Content.Subject = "no_consensus";
  u.Content.Object = "empty";
  std::set<std::string> refs;
  for (const auto& x : b.Units) {
    for (const auto& r : x->Content.PlasmaRefs) {
      if (!r.empty()) refs.insert(r);
    }
  }
  u.Content.PlasmaRefs = sortedUnique(std::move(refs));
  return u;
}

std::string withCount(const std::string& text, size_t n) {
  return n >= 2 ? fmt::format("{} (×{})", text, n) : text;
}

}  // namespace

BoardState StateOf(const Blackboard& b) {
  // One snapshot carries units, votes, members and phase from the same moment.
  BBFullSnapshot s = b.FullSnapshot();
  BoardState out;
  out.TaskID = s.TaskID;
  out.Phase = PhaseFromName(s.Phase);
  out.Units = std::move(s.Units);
  std::sort(out.Units.begin(), out.Units.end(),
            [](const auto& x, const auto& y) { return x->ID < y->ID; });
  for (const auto& v : s.Votes) {
    PNCounter c;
    for (const auto& d : v.Deltas) c.Merge(d);
    out.Votes[v.UnitID] = VoteTally{c.Value(), c.PositiveVoters()};
  }
  out.Members = std::move(s.Members);
  out.Seats = b.GetSeats();
  return out;
}

Unit Adjudicate(const BoardState& b, const std::string& node_id, NowFunc now) {
  if (b.Phase != BBPhase::kDeliberating) {
    throw Errorf("cannot adjudicate in phase {}", PhaseName(b.Phase));
  }
  std::map<std::string, const Unit*> evidence;
  std::map<std::string, Mean> reliability, causal;
  std::map<std::string, int> valueUnits, citations;
  for (const auto& u : b.Units) {
    if (u->Type == static_cast<uint8_t>(UnitType::kEvidence)) evidence[u->ID] = u.get();
    if (u->SSS) {
      for (const auto& [key, belief] : u->SSS->SMM) {
        reliability[key].sum += belief.Reliability;
        reliability[key].n++;
      }
      for (const std::string& v :
           std::set<std::string>(u->SSS->Values.begin(), u->SSS->Values.end())) {
        valueUnits[v]++;
      }
      for (const auto& t : u->SSS->WorldModel) {
        auto& m = causal[t.Condition + "→" + t.Outcome];
        m.sum += t.Prob;
        m.n++;
      }
    }
    for (const std::string& r :
         std::set<std::string>(u->Content.PlasmaRefs.begin(), u->Content.PlasmaRefs.end())) {
      if (!r.empty()) citations[r]++;
    }
  }
  bool anyShared = false;
  for (const auto& [v, n] : valueUnits) anyShared = anyShared || n > 1;

  std::vector<Candidate> cands;
  for (const auto& up : b.Units) {
    const Unit& u = *up;
    if (u.Type != static_cast<uint8_t>(UnitType::kClaim)) continue;
    Candidate c{&u};
    auto vit = b.Votes.find(u.ID);
    if (vit != b.Votes.end()) c.net = vit->second.Net;
    bool shared = std::any_of(u.Content.PlasmaRefs.begin(), u.Content.PlasmaRefs.end(),
                              [&](const std::string& r) {
                                auto it = citations.find(r);
                                return it != citations.end() && it->second >= 2;
                              });
    if (c.net <= 0 && !shared) continue;
    for (const auto& ref : u.Content.EvidenceRefs) {
      auto it = evidence.find(ref);
      if (it == evidence.end()) continue;
      c.evidenceBonus += 0.1 * it->second->Content.Confidence;
      c.evidence.push_back(it->second);
    }
    const std::string& needle = !u.Content.Subject.empty() ? u.Content.Subject : u.Content.Object;
    if (!needle.empty()) {
      for (const auto& [key, m] : causal) {
        if (key.find(needle) != std::string::npos) c.causalCoherence += 0.05 * m.get();
      }
    }
    if (vit != b.Votes.end() && !vit->second.PositiveVoters.empty()) {
      double sum = 0;
      for (const auto& voter : vit->second.PositiveVoters) {
        auto it = reliability.find(voter);
        sum += it == reliability.end() ? 0.5 : it->second.get();
      }
      c.smmWeight = sum / static_cast<double>(vit->second.PositiveVoters.size());
    }
    if (!u.Content.Tags.empty() && anyShared) {
      int n = 0;
      for (const auto& t : u.Content.Tags) {
        auto it = valueUnits.find(t);
        if (it != valueUnits.end() && it->second > 1) n++;
      }
      c.valueScore = static_cast<double>(n) / static_cast<double>(u.Content.Tags.size());
    }
    if (u.SSS && u.SSS->MetaCognition && !u.SSS->MetaCognition->Revision.empty()) {
      c.metaPenalty = 0.15 * (1 - u.SSS->MetaCognition->Confidence);
    }
    double weight = c.net <= 0 ? 1.0 : static_cast<double>(c.net);
    c.finalScore = weight * u.Content.Confidence * c.smmWeight + 0.2 * c.valueScore +
                   c.evidenceBonus + c.causalCoherence - c.metaPenalty;
    cands.push_back(std::move(c));
  }
  if (cands.empty()) return emptyConclusion(b, node_id, now);

  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& x, const Candidate& y) {
    if (x.finalScore != y.finalScore) return x.finalScore > y.finalScore;
    return x.unit->Content.Confidence > y.unit->Content.Confidence;
  });
  const Candidate& best = cands.front();

  std::set<std::string> cited;
  for (const auto& r : best.unit->Content.PlasmaRefs) {
    if (!r.empty()) cited.insert(r);
  }
  for (size_t i = 1; i < cands.size(); ++i) {
    const auto& refs = cands[i].unit->Content.PlasmaRefs;
    if (shareAny(refs, best.unit->Content.PlasmaRefs) ||
        cands[i].finalScore >= 0.7 * best.finalScore) {
      for (const auto& r : refs) {
        if (!r.empty()) cited.insert(r);
      }
    }
  }

  std::vector<Cluster> clusters;
  std::vector<bool> placed(cands.size(), false);
  for (size_t i = 0; i < cands.size(); ++i) {
    if (placed[i]) continue;
    placed[i] = true;
    Cluster cl{{&cands[i]}};
    const Content& rc = cands[i].unit->Content;
    for (size_t j = i + 1; j < cands.size(); ++j) {
      if (placed[j]) continue;
      const Content& oc = cands[j].unit->Content;
      bool joins = (!rc.Subject.empty() && rc.Subject == oc.Subject) ||
                   shareAny(rc.Tags, oc.Tags) || shareAny(rc.EvidenceRefs, oc.EvidenceRefs) ||
                   shareAny(rc.PlasmaRefs, oc.PlasmaRefs);
      if (!joins) continue;
      placed[j] = true;
      cl.members.push_back(&cands[j]);
    }
    clusters.push_back(std::move(cl));
  }

  double s = 0, t = 0;
  for (const auto& c : cands) {
    s += c.finalScore;
    t += c.unit->Content.Confidence * c.finalScore;
  }
  double conf = s > 0 ? t / s : 0;
  double memberBonus =
      std::min(0.05 * std::max(static_cast<double>(clusters[0].members.size()) - 1, 0.0), 0.2);
  double clusterBonus = std::min(0.03 * (static_cast<double>(clusters.size()) - 1), 0.15);
  conf *= 1 + memberBonus + clusterBonus;
  // A negative weighted mean (scores of mixed sign) must not leave the unit interval either.
  conf = std::clamp(conf, 0.0, 1.0);

  std::string object;
  if (clusters.size() == 1) {
    object = withCount(best.unit->Content.Object, clusters[0].members.size());
  } else {
    object = best.unit->Content.Object + " || supporting: ";
    for (size_t i = 1; i < clusters.size(); ++i) {
      const Content& rc = clusters[i].rep().unit->Content;
      if (i > 1) object += "; ";
      std::string part = rc.Subject.empty() ? rc.Object : rc.Subject + " → " + rc.Object;
      object += withCount(part, clusters[i].members.size());
    }
  }

  std::set<std::string> tags(best.unit->Content.Tags.begin(), best.unit->Content.Tags.end());
  for (size_t i = 1; i < clusters.size() && i < 3; ++i) {
    const auto& rt = clusters[i].rep().unit->Content.Tags;
    tags.insert(rt.begin(), rt.end());
  }
  std::set<std::string> evidenceIDs;
  for (const auto& cl : clusters) {
    for (const Unit* e : cl.rep().evidence) evidenceIDs.insert(e->ID);
  }

  Unit u = baseConclusion(b, node_id, now);
  u.ID = "cog:conclusion:" + b.TaskID;
  u.ParentID = best.unit->ID;
  u.Scope = "global";
  u.Content.Subject = best.unit->Content.Subject;
  u.Content.Object = std::move(object);
  u.Content.Confidence = conf;
  u.Content.Domain = best.unit->Content.Domain;
  u.Content.Tags = sortedUnique(std::move(tags));
  u.Content.EvidenceRefs = sortedUnique(std::move(evidenceIDs));
  u.Content.PlasmaRefs = sortedUnique(std::move(cited));
  return u;
}

std::vector<ContributionMetric> DeriveContributionMetrics(const BoardState& b) {
  struct Acc {
    int64_t posted = 0, accepted = 0, cited = 0;
    bool integrator = false;
    std::string seatRole;
  };
  std::map<std::string, Acc> acc;
  for (const auto& m : b.Members) acc.emplace(m, Acc{});
  if (acc.empty()) return {};

  std::map<std::string, std::string> authorOf;
  for (const auto& u : b.Units) {
    authorOf[u->ID] = u->Prov.AgentID;
    auto it = acc.find(u->Prov.AgentID);
    if (it == acc.end() || IsSyncSystemUnit(*u)) continue;  // bookkeeping is not work
    it->second.posted++;
    auto v = b.Votes.find(u->ID);
    if (v != b.Votes.end() && v->second.Net > 0) it->second.accepted++;
  }
  for (const auto& u : b.Units) {
    std::set<std::string> credited;
    auto credit = [&](const std::string& target) {
      auto a = authorOf.find(target);
      if (a == authorOf.end() || a->second == u->Prov.AgentID) return;
      auto m = acc.find(a->second);
      if (m == acc.end() || !credited.insert(a->second).second) return;
      m->second.cited++;
    };
    if (!u->ParentID.empty()) credit(u->ParentID);
    for (const auto& e : u->Content.EvidenceRefs) credit(e);
  }
  for (const auto& s : b.Seats) {
    auto m = acc.find(s.Assignee);
    if (s.Assignee.empty() || m == acc.end()) continue;
    if (m->second.seatRole.empty()) m->second.seatRole = s.Role;
    if (s.Role == "convener" || s.Role == "integrator" || s.Role == "coordinator") {
      m->second.integrator = true;
    }
  }

  std::vector<ContributionMetric> out;
  std::vector<int64_t> raw;
  int64_t total = 0;
  for (const auto& did : b.Members) {
    const Acc& a = acc[did];
    if (std::any_of(out.begin(), out.end(),
                    [&](const ContributionMetric& m) { return m.ContributorDID == did; })) {
      continue;  // a member listed twice counts once
    }
    ContributionMetric m;
    m.ContributorDID = did;
    m.SeatRole = a.seatRole;
    m.UnitsPosted = a.posted;
    m.UnitsAccepted = a.accepted;
    m.EvidenceCitedDownstream = a.cited;
    m.IntegrationAction = a.integrator ? 1 : 0;
    int64_t r = 3 * a.accepted + a.posted + 2 * a.cited + 4 * m.IntegrationAction;
    raw.push_back(r);
    total += r;
    out.push_back(std::move(m));
  }
  if (total <= 0) return out;
  int64_t sum = 0;
  size_t top = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].WeightBPS = raw[i] * kContributorsBPS / total;
    sum += out[i].WeightBPS;
    if (raw[i] > raw[top]) top = i;
  }
  if (sum < kContributorsBPS) out[top].WeightBPS += kContributorsBPS - sum;
  return out;
}

bool Admits(const Unit& conclusion, size_t voter_count) {
  return conclusion.Type == static_cast<uint8_t>(UnitType::kConclusion) &&
         conclusion.Content.Confidence >= 0.5 && voter_count > 0 && conclusion.Scope == "global";
}

PlasmaConclusion PlasmaFromUnit(const Unit& u, const std::string& author, int64_t now) {
  PlasmaConclusion c;
  c.CID = u.ID;
  c.TaskID = u.TaskID;
  c.Subject = u.Content.Subject;
  c.Predicate = u.Content.Predicate;
  c.Object = u.Content.Object;
  c.Confidence = u.Content.Confidence;
  c.Domain = u.Content.Domain;
  c.Tags = u.Content.Tags;
  c.Author = author;
  c.CreatedAt = u.Prov.CreatedAt != 0 ? u.Prov.CreatedAt : now;
  c.Importance = u.Content.Confidence;
  return c;
}

}  // namespace velk::brain
