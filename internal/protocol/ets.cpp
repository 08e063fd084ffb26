#include "internal/protocol/ets.h"

#include <algorithm>
#include <unordered_set>

#include "internal/base/strings.h"

namespace velk::protocol::ets {
namespace {

// RFC 8949 deterministic order of text keys: the encoded head carries the length, so shorter
// keys come first, then byte-wise.
bool deterministicLess(const std::string* a, const std::string* b) {
  if (a->size() != b->size()) return a->size() < b->size();
  return *a < *b;
}

void writeStep(RecordWriter& r, const Step& s) {
  cbor::Writer& w = r.W();
  r.Head(2 + !s.After.empty() + s.TaskRef.has_value() + !s.Hints.empty());
  r.Text(1, s.ID);
  if (!s.After.empty()) {
    r.Key(2), w.ArrayHead(s.After.size());
    for (const auto& a : s.After) w.Text(a);
  }
  r.Text(3, s.Description);
  if (s.TaskRef) r.Key(4), WriteTaskRef(w, *s.TaskRef);
  if (s.Hints.empty()) return;
  std::vector<const std::string*> keys;
  for (const auto& [k, v] : s.Hints) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), deterministicLess);
  r.Key(5), w.MapHead(keys.size());
  for (const std::string* k : keys) w.Text(*k), w.Text(s.Hints.at(*k));
}

Step readStep(const cbor::Value& v, std::string_view) {
  Step s;
  ForEachField(v, "step", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) s.ID = CText(f, "step.id");
    if (k == 2) s.After = CTextList(f, "step.after");
    if (k == 3) s.Description = CText(f, "step.description");
    if (k == 4 && !f.IsNull()) s.TaskRef = ReadTaskRef(f, "step.task_ref");
    if (k == 5 && !f.IsNull()) {
      if (f.kind() != cbor::Kind::kMap) FailDecode("cbor: step.hints must be a map");
      for (const auto& e : f.Entries()) {
        s.Hints[CText(e.key, "step.hints key")] = CText(e.value, "step.hints value");
      }
    }
  });
  return s;
}

Propagation readPropagation(const cbor::Value& v, std::string_view) {
  Propagation p;
  ForEachField(v, "propagation", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) p.ContextKey = CText(f, "propagation.context_key");
    if (k == 2) p.Mode = CText(f, "propagation.mode");
    if (k == 3) p.Target = CText(f, "propagation.target");
  });
  return p;
}

ordered_json stepJSON(const Step& s) {
  ordered_json j{{"id", s.ID}};
  if (!s.After.empty()) j["after"] = s.After;
  j["description"] = s.Description;
  if (s.TaskRef) j["task_ref"] = TaskRefJSON(*s.TaskRef);
  if (!s.Hints.empty()) {
    ordered_json h = ordered_json::object();
    for (const auto& [k, v] : s.Hints) h[k] = v;  // std::map: ascending names
    j["hints"] = h;
  }
  return j;
}

ordered_json propagationJSON(const Propagation& p) {
  return {{"context_key", p.ContextKey}, {"mode", p.Mode}, {"target", p.Target}};
}

Step stepFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "step");
  Step s;
  s.ID = JText(o, "id", "step");
  s.After = JTextList(o, "after", "step");
  s.Description = JText(o, "description", "step");
  if (auto it = o.find("task_ref"); it != o.end() && !it->is_null()) {
    s.TaskRef = TaskRefFromJSON(*it, "step.task_ref");
  }
  if (auto it = o.find("hints"); it != o.end() && !it->is_null()) {
    const json& h = JObject(*it, "step.hints");
    for (auto m = h.begin(); m != h.end(); ++m) {
      if (m->is_null()) {
        s.Hints[m.key()] = "";
        continue;
      }
      if (!m->is_string()) FailDecode("cannot read JSON into step.hints: values must be strings");
      s.Hints[m.key()] = m->get<std::string>();
    }
  }
  return s;
}

Propagation propagationFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "propagation");
  return {JText(o, "context_key", "propagation"), JText(o, "mode", "propagation"),
          JText(o, "target", "propagation")};
}

}  // namespace

std::vector<std::string> Template::RootSteps() const {
  std::vector<std::string> out;
  for (const auto& s : Steps)
    if (s.After.empty()) out.push_back(s.ID);
  return out;
}

std::unordered_map<std::string, const Step*> Template::StepMap() const {
  std::unordered_map<std::string, const Step*> m;
  for (const auto& s : Steps) m[s.ID] = &s;
  return m;
}

std::vector<std::string> Template::TopologicalOrder() const {
  auto steps = StepMap();
  enum Mark : uint8_t { kNone, kOpen, kDone };
  std::unordered_map<std::string_view, Mark> mark;
  std::vector<std::string> out;
  struct Frame {
    const Step* step;
    size_t next;
  };
  std::vector<Frame> stack;
  // Opens id unless it is finished; the same checks, in the same order, as a recursive walk.
  auto enter = [&](const std::string& id) {
    Mark& m = mark[id];
    if (m == kDone) return;
    if (m == kOpen) throw Errorf("cycle detected at step {}", Quote(id));
    m = kOpen;
    auto it = steps.find(id);
    if (it == steps.end()) throw Errorf("step {} not found", Quote(id));
    stack.push_back({it->second, 0});
  };
  for (const auto& s : Steps) {
    enter(s.ID);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.step->After.size()) {
        enter(f.step->After[f.next++]);  // may grow the stack: f is not used after this
        continue;
      }
      mark[f.step->ID] = kDone;
      out.push_back(f.step->ID);
      stack.pop_back();
    }
  }
  return out;
}

std::string Template::MarshalCBOR() const {
  std::string out;
  RecordWriter r(out);
  cbor::Writer& w = r.W();
  r.Head(2 + !Role.empty() + TaskRef.has_value() + !Propagation.empty() + !Meta.empty());
  r.Text(1, Version);
  if (!Role.empty()) r.Text(2, Role);
  if (TaskRef) r.Key(3), WriteTaskRef(w, *TaskRef);
  r.ListHead(4, Steps.size());
  for (const auto& s : Steps) writeStep(r, s);
  if (!Propagation.empty()) {
    r.Key(5), w.ArrayHead(Propagation.size());
    for (const auto& p : Propagation) {
      r.Head(3), r.Text(1, p.ContextKey), r.Text(2, p.Mode), r.Text(3, p.Target);
    }
  }
  if (!Meta.empty()) {
    r.Key(6), w.ArrayHead(Meta.size());
    for (const auto& m : Meta) WriteMeta(w, m);
  }
  return out;
}

Template Template::UnmarshalCBOR(std::string_view bytes) {
  cbor::Value v = DecodeDocument(bytes, "ets");
  Template t;
  ForEachField(v, "ets", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) t.Version = CText(f, "ets.version");
    if (k == 2) t.Role = CText(f, "ets.role");
    if (k == 3 && !f.IsNull()) t.TaskRef = ReadTaskRef(f, "ets.task_ref");
    if (k == 4) t.Steps = CList<Step>(f, "ets.steps", readStep);
    if (k == 5) t.Propagation = CList<ets::Propagation>(f, "ets.propagation", readPropagation);
    if (k == 6) t.Meta = CList<MetaEntry>(f, "ets.meta", ReadMeta);
  });
  return t;
}

ordered_json Template::MarshalJSON() const {
  ordered_json j{{"ets", Version}};
  if (!Role.empty()) j["role"] = Role;
  if (TaskRef) j["task_ref"] = TaskRefJSON(*TaskRef);
  j["steps"] = JSONList(Steps, stepJSON);
  if (!Propagation.empty()) j["propagation"] = JSONList(Propagation, propagationJSON);
  if (!Meta.empty()) j["meta"] = JSONList(Meta, MetaJSON);
  return j;
}

Template Template::UnmarshalJSON(const json& j) {
  const json& o = JObject(j, "ets");
  Template t;
  t.Version = JText(o, "ets", "ets");
  t.Role = JText(o, "role", "ets");
  if (auto it = o.find("task_ref"); it != o.end() && !it->is_null()) {
    t.TaskRef = TaskRefFromJSON(*it, "ets.task_ref");
  }
  t.Steps = JList<Step>(o, "steps", "ets", stepFromJSON);
  t.Propagation = JList<ets::Propagation>(o, "propagation", "ets", propagationFromJSON);
  t.Meta = JList<MetaEntry>(o, "meta", "ets", MetaFromJSON);
  return t;
}

std::string Template::CID() const {
  try {
    return SHA256Hex(MarshalCBOR());
  } catch (const std::exception& e) {
    throw Error::Wrap("ets cid: cbor encode", e);
  }
}

std::string Template::String() const {
  return fmt::format("ETS v{} role={} ({} steps)", Version, EffectiveRole(), Steps.size());
}

void Validate(const Template& t) {
  if (t.Version != "1.0") FailRule("WF: unsupported version " + Quote(t.Version));
  std::string role = t.EffectiveRole();
  if (role == "contract") FailRule("WF: role \"contract\" is not permitted");
  if (role != "hint" && role != "template") FailRule("WF: unknown role " + Quote(role));
  if (t.Steps.empty()) FailRule("WF: template must contain at least 1 step");
  std::unordered_set<std::string_view> ids;
  for (size_t i = 0; i < t.Steps.size(); ++i) {
    const Step& s = t.Steps[i];
    if (s.ID.empty()) FailRule(fmt::format("WF: step[{}] id must not be empty", i));
    if (!ids.insert(s.ID).second) FailRule("WF: duplicate step id " + Quote(s.ID));
    if (s.Description.empty()) {
      FailRule(fmt::format("WF: step[{}] description must not be empty", i));
    }
  }
  for (size_t j = 0; j < t.Steps.size(); ++j) {
    for (const auto& a : t.Steps[j].After) {
      if (!ids.count(a)) FailRule(fmt::format("WF: step[{}] after ref {} not found", j, Quote(a)));
      if (a == t.Steps[j].ID) FailRule(fmt::format("WF: step[{}] self-reference in after", j));
    }
  }
  if (t.TaskRef) {
    if (t.TaskRef->Type != "tsir") FailRule("WF: task_ref.type must be \"tsir\"");
    if (t.TaskRef->CID.empty()) FailRule("WF: task_ref.cid must not be empty");
  }
  for (size_t k = 0; k < t.Steps.size(); ++k) {
    const auto& r = t.Steps[k].TaskRef;
    if (!r) continue;
    if (r->Type != "tsir") FailRule(fmt::format("WF: step[{}].task_ref.type must be \"tsir\"", k));
    if (r->CID.empty()) FailRule(fmt::format("WF: step[{}].task_ref.cid must not be empty", k));
  }
  for (size_t l = 0; l < t.Steps.size(); ++l) {
    auto it = t.Steps[l].Hints.find("condition");
    if (it != t.Steps[l].Hints.end() && it->second.size() > kMaxConditionHint) {
      FailRule(fmt::format("WF: step[{}] condition hint exceeds 256 chars", l));
    }
  }
  for (size_t l = 0; l < t.Propagation.size(); ++l) {
    const auto& p = t.Propagation[l];
    if (p.ContextKey.empty()) {
      FailRule(fmt::format("WF: propagation[{}] context_key must not be empty", l));
    }
    if (p.Mode != "inherit" && p.Mode != "exclude") {
      FailRule(fmt::format("WF: propagation[{}] invalid mode {}", l, Quote(p.Mode)));
    }
    if (p.Target.empty()) FailRule(fmt::format("WF: propagation[{}] target must not be empty", l));
    if (p.Target != "all" && !ids.count(p.Target)) {
      FailRule(fmt::format("WF: propagation[{}] target {} is not a valid step id or \"all\"", l,
                           Quote(p.Target)));
    }
  }
  try {
    (void)t.TopologicalOrder();
  } catch (const Error& e) {
    FailRule("WF: " + e.message());
  }
  std::unordered_set<std::string> names;
  for (const auto& m : t.Meta) {
    if (m.Name.empty()) FailRule("WF: meta name must not be empty");
    if (!names.insert(m.Name).second) FailRule("WF: duplicate meta name " + Quote(m.Name));
  }
}

}  // namespace velk::protocol::ets
