#include "internal/triggers/matcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "internal/base/strings.h"

namespace velk::triggers {

bool Weights::IsZero() const {
  return Tag == 0 && Role == 0 && Trust == 0 && Recency == 0 && Direct == 0 && Room == 0 &&
         LoadPenalty == 0 && DupPenalty == 0 && BBParticipationBonus == 0;
}

Weights DefaultWeights() {
  return Weights{.Tag = 0.35,
                 .Role = 0.15,
                 .Trust = 0.2,
                 .Recency = 0.1,
                 .Direct = 0.3,
                 .Room = 0.15,
                 .LoadPenalty = 0.2,
                 .DupPenalty = 1.0,
                 .BBParticipationBonus = 0.25};
}

Thresholds DefaultThresholds() {
  return {{"dm.received", 0.10},        {"dm.received.unknown", 0.55},
          {"task.created", 0.45},       {"task.matched_adp", 0.45},
          {"task.invitation", 0.20},    {"room.invitation", 0.20},
          {"task.updated", 0.70},       {"room.mention", 0.40},
          {"task.resurfaced", 0.80},    {"collab.opportunity", 0.45},
          {"bb.invitation", 0},         {"bb.seat.opened", 0.45},
          {"bb.seat.assigned_self", 0}, {"bb.unit.posted", 0.50},
          {"bb.vote.requested", 0},     {"bb.deliberation.completed", 0.05},
          {"bb.stalled", 0.50},         {"task.collab.opened", 0.45},
          {"task.collab.settlement", 0}};
}

double TrustScore(uint8_t level) {
  switch (level) {
    case 1:
      return 0.3;
    case 2:
      return 0.6;
    case 3:
      return 1.0;
    default:
      return 0;
  }
}

double Jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return 0;
  std::set<std::string> sa(a.begin(), a.end()), sb(b.begin(), b.end());
  size_t inter = 0;
  for (const auto& x : sa) inter += sb.count(x);
  size_t uni = sa.size() + sb.size() - inter;
  return uni == 0 ? 0 : static_cast<double>(inter) / static_cast<double>(uni);
}

namespace {

bool hasIntersection(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return false;
  for (const auto& y : b) {
    std::string ny = ToLower(TrimSpace(y));
    for (const auto& x : a) {
      if (ToLower(TrimSpace(x)) == ny) return true;
    }
  }
  return false;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

Matcher::Matcher(Weights w, std::optional<Thresholds> t, std::optional<LocalProfile> p)
    : w_(w.IsZero() ? DefaultWeights() : w),
      t_(t ? std::move(*t) : DefaultThresholds()),
      p_(std::move(p)) {}

Explanation Matcher::Explain(const WatchEvent& e, TimePoint now) const {
  Explanation x{.EventKey = e.Key, .Class = e.Class, .Terms = {}};
  auto it = t_.find(e.Class);
  x.Threshold = it == t_.end() ? kDefaultThreshold : it->second;
  if (!p_) return x;
  const LocalProfile& p = *p_;
  if (!e.PeerDID.empty() && p.Blocklist) {
    auto b = p.Blocklist->find(e.PeerDID);
    if (b != p.Blocklist->end() && b->second) {
      x.Terms.push_back({"blocklist", 1, -1, 0, "sender blocklisted, score forced to 0"});
      return x;
    }
  }
  auto add = [&](std::string name, double value, double weight, std::string note) {
    x.Terms.push_back({std::move(name), value, weight, value * weight, std::move(note)});
  };
  std::vector<std::string> ptags = p.SkillTags;
  ptags.insert(ptags.end(), p.ADPTags.begin(), p.ADPTags.end());
  ptags.insert(ptags.end(), p.WatchedTags.begin(), p.WatchedTags.end());
  ptags = NormalizeTags(ptags);
  add("tag_overlap", Jaccard(ptags, e.Tags), w_.Tag,
      fmt::format("|profile|={} ∩ |event|={}", ptags.size(), e.Tags.size()));
  add("role_match", hasIntersection(p.Roles, e.Tags) ? 1 : 0, w_.Role, "");
  if (e.PeerDID.empty()) {
    add("sender_trust", 0, w_.Trust, "no peer");
  } else if (p.Contacts) {
    auto c = p.Contacts->find(e.PeerDID);
    double v = c == p.Contacts->end() ? 0 : TrustScore(c->second);
    add("sender_trust", v, w_.Trust, fmt::format("contact_trust={:.2f}", v));
  } else {
    add("sender_trust", 0.3, w_.Trust, "default neutral");
  }
  double h = std::chrono::duration<double, std::ratio<3600>>(now - e.CreatedAt).count();
  if (h < 0) h = 0;
  add("recency", std::exp(-h / 24), w_.Recency, fmt::format("Δt={:.1f}h", h));
  add("directness", e.Direct || e.MentionsSelf ? 1 : 0, w_.Direct, "");
  add("room_interest", !e.RoomID.empty() && contains(p.SubscribedRooms, e.RoomID) ? 1 : 0, w_.Room,
      "");
  int n = p.ActiveTaskCount;
  add("load_penalty", n > 0 ? std::min(1.0, n / 5.0) : 0, -w_.LoadPenalty,
      fmt::format("active={}", n));
  if (!e.RoomID.empty() && contains(p.ActiveBoards, e.RoomID) && e.Class.rfind("bb.", 0) == 0) {
    add("bb_participation", 1, w_.BBParticipationBonus, "active board");
  }
  double total = 0;
  for (const auto& t : x.Terms) total += t.Subtotal;
  x.Total = std::clamp(total, 0.0, 1.0);
  x.Pass = x.Threshold <= x.Total;
  return x;
}

Relevance Matcher::Score(const WatchEvent& e, TimePoint now) const {
  Explanation x = Explain(e, now);
  return Relevance{.Score = x.Total,
                   .Threshold = x.Threshold,
                   .Pass = x.Pass,
                   .Class = x.Class,
                   .Reasons = ReasonsFromExplanation(x.Terms)};
}

std::vector<std::string> ReasonsFromExplanation(const std::vector<Term>& terms) {
  std::vector<Term> sorted = terms;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Term& a, const Term& b) {
    return std::fabs(a.Subtotal) > std::fabs(b.Subtotal);
  });
  std::vector<std::string> out;
  for (const auto& t : sorted) {
    if (std::fabs(t.Subtotal) >= 0.000001)
      out.push_back(fmt::format("{}={:.3f}", t.Name, t.Subtotal));
  }
  return out;
}

nlohmann::ordered_json ToJSON(const Explanation& e) {
  nlohmann::ordered_json terms = nlohmann::ordered_json::array();
  for (const auto& t : e.Terms) {
    nlohmann::ordered_json j{
        {"name", t.Name}, {"value", t.Value}, {"weight", t.Weight}, {"subtotal", t.Subtotal}};
    if (!t.Note.empty()) j["note"] = t.Note;
    terms.push_back(std::move(j));
  }
  return {{"event_key", e.EventKey}, {"class", e.Class},         {"terms", terms},
          {"total", e.Total},        {"threshold", e.Threshold}, {"pass", e.Pass}};
}

nlohmann::ordered_json ToJSON(const Relevance& r) {
  nlohmann::ordered_json reasons = nlohmann::ordered_json::array();
  for (const auto& s : r.Reasons) reasons.push_back(s);
  if (r.Reasons.empty()) reasons = nullptr;
  return {{"score", r.Score},
          {"threshold", r.Threshold},
          {"pass", r.Pass},
          {"class", r.Class},
          {"reasons", reasons}};
}

}  // namespace velk::triggers
