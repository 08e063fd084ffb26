#include "internal/protocol/tsir.h"

#include <algorithm>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/protocol/urlref.h"

namespace velk::protocol::tsir {
namespace {

bool in(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// ---- CBOR ----

void writeLink(cbor::Writer& w, const Link& l) {
  w.MapHead(l.Title.empty() ? 2 : 3);
  w.Unsigned(1), w.Text(l.Rel), w.Unsigned(2), w.Text(l.Href);
  if (!l.Title.empty()) w.Unsigned(3), w.Text(l.Title);
}

// Writes the optional text fields that are set: key k for each non-empty value.
template <size_t N>
void writeRecord(RecordWriter& r, const std::pair<uint64_t, const std::string*> (&fields)[N],
                 const bool (&always)[N]) {
  uint64_t n = 0;
  for (size_t i = 0; i < N; ++i) n += always[i] || !fields[i].second->empty();
  r.Head(n);
  for (size_t i = 0; i < N; ++i)
    if (always[i] || !fields[i].second->empty()) r.Text(fields[i].first, *fields[i].second);
}

void writeTask(cbor::Writer& w, std::string& out, const Task& t) {
  RecordWriter r(out);
  uint64_t n = 1 + !t.ID.empty() + !t.Requires.empty() + !t.Accepts.empty() + !t.Contexts.empty();
  r.Head(n);
  if (!t.ID.empty()) r.Text(1, t.ID);
  r.Key(10);
  {
    const std::pair<uint64_t, const std::string*> f[] = {
        {1, &t.Intent.Summary}, {2, &t.Intent.Format}, {3, &t.Intent.Body}};
    writeRecord(r, f, {false, false, true});
  }
  if (!t.Requires.empty()) {
    r.Key(11), w.ArrayHead(t.Requires.size());
    for (const auto& q : t.Requires) {
      const std::pair<uint64_t, const std::string*> f[] = {
          {1, &q.ID}, {2, &q.Type}, {3, &q.Necessity}, {4, &q.Description}};
      writeRecord(r, f, {true, false, true, false});
    }
  }
  if (!t.Accepts.empty()) {
    r.Key(12), w.ArrayHead(t.Accepts.size());
    for (const auto& a : t.Accepts) {
      r.Head(1 + !a.Description.empty() + !a.Outputs.empty() + a.Schema.has_value());
      r.Text(1, a.Type);
      if (!a.Description.empty()) r.Text(2, a.Description);
      if (!a.Outputs.empty()) {
        r.Key(3), w.ArrayHead(a.Outputs.size());
        for (const auto& o : a.Outputs) {
          const std::pair<uint64_t, const std::string*> f[] = {
              {1, &o.Format}, {2, &o.MaxSize}, {3, &o.Name}};
          writeRecord(r, f, {true, false, false});
        }
      }
      if (a.Schema) {
        r.Key(4), r.Head(2), r.Text(1, a.Schema->Type), r.Text(2, a.Schema->Body);
      }
    }
  }
  if (!t.Contexts.empty()) {
    r.Key(13), w.ArrayHead(t.Contexts.size());
    for (const auto& c : t.Contexts) {
      const std::pair<uint64_t, const std::string*> f[] = {
          {1, &c.Key}, {2, &c.Value}, {3, &c.Src}, {4, &c.Format}, {5, &c.Visibility}};
      writeRecord(r, f, {true, false, false, false, false});
    }
  }
}

Link readLink(const cbor::Value& v, std::string_view) {
  Link l;
  ForEachField(v, "link", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) l.Rel = CText(f, "link.rel");
    if (k == 2) l.Href = CText(f, "link.href");
    if (k == 3) l.Title = CText(f, "link.title");
  });
  return l;
}

Require readRequire(const cbor::Value& v, std::string_view) {
  Require q;
  ForEachField(v, "require", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) q.ID = CText(f, "require.id");
    if (k == 2) q.Type = CText(f, "require.type");
    if (k == 3) q.Necessity = CText(f, "require.necessity");
    if (k == 4) q.Description = CText(f, "require.description");
  });
  return q;
}

Output readOutput(const cbor::Value& v, std::string_view) {
  Output o;
  ForEachField(v, "output", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) o.Format = CText(f, "output.format");
    if (k == 2) o.MaxSize = CText(f, "output.max_size");
    if (k == 3) o.Name = CText(f, "output.name");
  });
  return o;
}

Accept readAccept(const cbor::Value& v, std::string_view) {
  Accept a;
  ForEachField(v, "accept", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) a.Type = CText(f, "accept.type");
    if (k == 2) a.Description = CText(f, "accept.description");
    if (k == 3) a.Outputs = CList<Output>(f, "accept.outputs", readOutput);
    if (k == 4 && !f.IsNull()) {
      Schema s;
      ForEachField(f, "schema", [&](uint64_t sk, const cbor::Value& sf) {
        if (sk == 1) s.Type = CText(sf, "schema.type");
        if (sk == 2) s.Body = CText(sf, "schema.body");
      });
      a.Schema = s;
    }
  });
  return a;
}

Context readContext(const cbor::Value& v, std::string_view) {
  Context c;
  ForEachField(v, "context", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) c.Key = CText(f, "context.key");
    if (k == 2) c.Value = CText(f, "context.value");
    if (k == 3) c.Src = CText(f, "context.src");
    if (k == 4) c.Format = CText(f, "context.format");
    if (k == 5) c.Visibility = CText(f, "context.visibility");
  });
  return c;
}

Task readTask(const cbor::Value& v, std::string_view) {
  Task t;
  ForEachField(v, "task", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) t.ID = CText(f, "task.id");
    if (k == 10 && !f.IsNull()) {
      ForEachField(f, "intent", [&](uint64_t ik, const cbor::Value& i) {
        if (ik == 1) t.Intent.Summary = CText(i, "intent.summary");
        if (ik == 2) t.Intent.Format = CText(i, "intent.format");
        if (ik == 3) t.Intent.Body = CText(i, "intent.body");
      });
    }
    if (k == 11) t.Requires = CList<Require>(f, "task.requires", readRequire);
    if (k == 12) t.Accepts = CList<Accept>(f, "task.accepts", readAccept);
    if (k == 13) t.Contexts = CList<Context>(f, "task.contexts", readContext);
  });
  return t;
}

// ---- JSON ----

void putText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

ordered_json linkJSON(const Link& l) {
  ordered_json j{{"rel", l.Rel}, {"href", l.Href}};
  putText(j, "title", l.Title);
  return j;
}
ordered_json requireJSON(const Require& q) {
  ordered_json j{{"id", q.ID}};
  putText(j, "type", q.Type);
  j["necessity"] = q.Necessity;
  putText(j, "description", q.Description);
  return j;
}
ordered_json outputJSON(const Output& o) {
  ordered_json j{{"format", o.Format}};
  putText(j, "max_size", o.MaxSize);
  putText(j, "name", o.Name);
  return j;
}
ordered_json acceptJSON(const Accept& a) {
  ordered_json j{{"type", a.Type}};
  putText(j, "description", a.Description);
  if (!a.Outputs.empty()) j["outputs"] = JSONList(a.Outputs, outputJSON);
  if (a.Schema) j["schema"] = {{"type", a.Schema->Type}, {"body", a.Schema->Body}};
  return j;
}
ordered_json contextJSON(const Context& c) {
  ordered_json j{{"key", c.Key}};
  putText(j, "value", c.Value);
  putText(j, "src", c.Src);
  putText(j, "format", c.Format);
  putText(j, "visibility", c.Visibility);
  return j;
}
ordered_json taskJSON(const Task& t) {
  ordered_json j = ordered_json::object();
  putText(j, "id", t.ID);
  ordered_json intent = ordered_json::object();
  putText(intent, "summary", t.Intent.Summary);
  putText(intent, "format", t.Intent.Format);
  intent["body"] = t.Intent.Body;
  j["intent"] = intent;
  if (!t.Requires.empty()) j["requires"] = JSONList(t.Requires, requireJSON);
  if (!t.Accepts.empty()) j["accepts"] = JSONList(t.Accepts, acceptJSON);
  if (!t.Contexts.empty()) j["contexts"] = JSONList(t.Contexts, contextJSON);
  return j;
}

Link linkFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "link");
  return {JText(o, "rel", "link"), JText(o, "href", "link"), JText(o, "title", "link")};
}
Require requireFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "require");
  return {JText(o, "id", "require"), JText(o, "type", "require"), JText(o, "necessity", "require"),
          JText(o, "description", "require")};
}
Output outputFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "output");
  return {JText(o, "format", "output"), JText(o, "max_size", "output"), JText(o, "name", "output")};
}
Accept acceptFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "accept");
  Accept a{JText(o, "type", "accept"), JText(o, "description", "accept"),
           JList<Output>(o, "outputs", "accept", outputFromJSON), std::nullopt};
  if (auto it = o.find("schema"); it != o.end() && !it->is_null()) {
    const json& s = JObject(*it, "schema");
    a.Schema = Schema{JText(s, "type", "schema"), JText(s, "body", "schema")};
  }
  return a;
}
Context contextFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "context");
  return {JText(o, "key", "context"), JText(o, "value", "context"), JText(o, "src", "context"),
          JText(o, "format", "context"), JText(o, "visibility", "context")};
}
Task taskFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "task");
  Task t;
  t.ID = JText(o, "id", "task");
  if (auto it = o.find("intent"); it != o.end()) {
    const json& i = JObject(*it, "intent");
    t.Intent = {JText(i, "summary", "intent"), JText(i, "format", "intent"),
                JText(i, "body", "intent")};
  }
  t.Requires = JList<Require>(o, "requires", "task", requireFromJSON);
  t.Accepts = JList<Accept>(o, "accepts", "task", acceptFromJSON);
  t.Contexts = JList<Context>(o, "contexts", "task", contextFromJSON);
  return t;
}

// ---- validation ----

void validateTask(const Task& t, std::unordered_set<std::string>& ids) {
  if (!t.ID.empty() && !ids.insert(t.ID).second) {
    FailRule(fmt::format("WF-3: duplicate task id {}", Quote(t.ID)));
  }
  const Intent& in_ = t.Intent;
  if (in_.Body.empty()) FailRule("WF-2: intent body must not be empty");
  if (in_.Body.size() > kMaxBody) {
    FailRule(fmt::format("WF-2: intent body {} bytes exceeds max {}", in_.Body.size(), kMaxBody));
  }
  if (!in_.Summary.empty() && RuneCount(in_.Summary) > kMaxSummary) {
    FailRule(fmt::format("WF-2: intent summary exceeds {} chars", kMaxSummary));
  }
  if (!in_.Format.empty() && !in(in_.Format, {"text", "markdown"})) {
    FailRule(fmt::format("WF-2: unknown intent format {}", Quote(in_.Format)));
  }
  if (t.Requires.size() > kMaxRequires) {
    FailRule(fmt::format("WF: {} requires exceeds max {}", t.Requires.size(), kMaxRequires));
  }
  for (size_t i = 0; i < t.Requires.size(); ++i) {
    const Require& q = t.Requires[i];
    if (q.ID.empty()) FailRule(fmt::format("WF: require[{}] id must not be empty", i));
    if (!in(q.Necessity, {"must", "should", "optional"})) {
      FailRule(fmt::format("WF: require[{}] invalid necessity {}", i, Quote(q.Necessity)));
    }
    if (!q.Type.empty() && !in(q.Type, {"skill", "tool", "protocol", "resource"})) {
      FailRule(fmt::format("WF: require[{}] invalid type {}", i, Quote(q.Type)));
    }
  }
  if (t.Accepts.size() > kMaxAccepts) {
    FailRule(fmt::format("WF: {} accepts exceeds max {}", t.Accepts.size(), kMaxAccepts));
  }
  for (size_t j = 0; j < t.Accepts.size(); ++j) {
    const Accept& a = t.Accepts[j];
    if (!in(a.Type, {"artifact", "test", "quantitative", "qualitative"})) {
      FailRule(fmt::format("WF: accept[{}] invalid type {}", j, Quote(a.Type)));
    }
    for (size_t k = 0; k < a.Outputs.size(); ++k) {
      const std::string& f = a.Outputs[k].Format;
      if (f.empty() || f.find('/') == std::string::npos) {
        FailRule(fmt::format("WF-5: accept[{}].output[{}] format {} is not a valid MIME type", j, k,
                             Quote(f)));
      }
    }
    if (a.Schema) {
      if (!in(a.Schema->Type, {"json-schema", "regex"})) {
        FailRule(fmt::format("WF: accept[{}] schema type {} invalid", j, Quote(a.Schema->Type)));
      }
      if (a.Schema->Body.empty()) {
        FailRule(fmt::format("WF: accept[{}] schema body must not be empty", j));
      }
    }
  }
  if (t.Contexts.size() > kMaxContexts) {
    FailRule(fmt::format("WF: {} contexts exceeds max {}", t.Contexts.size(), kMaxContexts));
  }
  std::unordered_set<std::string> keys;
  size_t total = 0;
  for (size_t k = 0; k < t.Contexts.size(); ++k) {
    const Context& c = t.Contexts[k];
    if (c.Key.empty()) FailRule(fmt::format("WF-6: context[{}] key must not be empty", k));
    if (!keys.insert(c.Key).second) {
      FailRule(fmt::format("WF-6: duplicate context key {}", Quote(c.Key)));
    }
    if (!c.Visibility.empty() && !in(c.Visibility, {"open", "restricted", "private"})) {
      FailRule(fmt::format("WF: context[{}] invalid visibility {}", k, Quote(c.Visibility)));
    }
    if (c.Value.size() > kMaxContextValue) {
      FailRule(fmt::format("WF: context[{}] value {} bytes exceeds max {}", k, c.Value.size(),
                           kMaxContextValue));
    }
    total += c.Value.size();
  }
  if (total > kMaxContextTotal) {
    FailRule(fmt::format("WF: total context size {} exceeds max {}", total, kMaxContextTotal));
  }
}

}  // namespace

std::string TaskDoc::MarshalCBOR() const {
  std::string out;
  RecordWriter r(out);
  cbor::Writer& w = r.W();
  r.Head(2 + !Meta.empty() + !Links.empty());
  r.Text(1, Version);
  if (!Meta.empty()) {
    r.Key(2), w.ArrayHead(Meta.size());
    for (const auto& m : Meta) WriteMeta(w, m);
  }
  if (!Links.empty()) {
    r.Key(3), w.ArrayHead(Links.size());
    for (const auto& l : Links) writeLink(w, l);
  }
  r.ListHead(4, Tasks.size());
  for (const auto& t : Tasks) writeTask(w, out, t);
  return out;
}

TaskDoc TaskDoc::UnmarshalCBOR(std::string_view bytes) {
  cbor::Value v = DecodeDocument(bytes, "tsir");
  TaskDoc d;
  ForEachField(v, "tsir", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) d.Version = CText(f, "tsir.version");
    if (k == 2) d.Meta = CList<MetaEntry>(f, "tsir.meta", ReadMeta);
    if (k == 3) d.Links = CList<Link>(f, "tsir.links", readLink);
    if (k == 4) d.Tasks = CList<Task>(f, "tsir.tasks", readTask);
  });
  return d;
}

ordered_json TaskDoc::MarshalJSON() const {
  ordered_json j{{"tsir", Version}};
  if (!Meta.empty()) j["meta"] = JSONList(Meta, MetaJSON);
  if (!Links.empty()) j["links"] = JSONList(Links, linkJSON);
  j["tasks"] = JSONList(Tasks, taskJSON);
  return j;
}

TaskDoc TaskDoc::UnmarshalJSON(const json& j) {
  const json& o = JObject(j, "tsir");
  TaskDoc d;
  d.Version = JText(o, "tsir", "tsir");
  d.Meta = JList<MetaEntry>(o, "meta", "tsir", MetaFromJSON);
  d.Links = JList<Link>(o, "links", "tsir", linkFromJSON);
  d.Tasks = JList<Task>(o, "tasks", "tsir", taskFromJSON);
  return d;
}

std::string TaskDoc::CID() const {
  try {
    return SHA256Hex(MarshalCBOR());
  } catch (const std::exception& e) {
    throw Error::Wrap("tsir cid: cbor encode", e);
  }
}

std::string TaskDoc::String() const {
  return fmt::format("TSIR v{} ({} tasks)", Version, Tasks.size());
}

void Validate(const TaskDoc& doc) {
  if (doc.Version != "1.0") FailRule("WF: unsupported version " + Quote(doc.Version));
  if (doc.Tasks.empty()) FailRule("WF-1: document must contain at least 1 task");
  if (doc.Tasks.size() > kMaxTasks) {
    FailRule(fmt::format("WF-1: {} tasks exceeds maximum {}", doc.Tasks.size(), kMaxTasks));
  }
  std::unordered_set<std::string> names;
  for (const auto& m : doc.Meta) {
    if (m.Name.empty()) FailRule("WF-10: meta entry name must not be empty");
    if (!names.insert(m.Name).second) FailRule("WF-10: duplicate meta name " + Quote(m.Name));
  }
  for (const auto& l : doc.Links) {
    if (l.Rel.empty()) FailRule("WF-9: link rel must not be empty");
    if (!in(l.Rel, {"supersedes", "derived-from", "related", "template", "parent"})) {
      FailRule("WF-9: unknown link rel " + Quote(l.Rel));
    }
    if (l.Href.empty()) FailRule("WF-9: link href must not be empty");
    if (auto why = CheckURLReference(l.Href)) {
      FailRule(fmt::format("WF-9: invalid link href {}: {}", Quote(l.Href), *why));
    }
  }
  std::unordered_set<std::string> ids;
  for (size_t i = 0; i < doc.Tasks.size(); ++i) {
    try {
      validateTask(doc.Tasks[i], ids);
    } catch (const Error& e) {
      FailRule(fmt::format("task[{}]: {}", i, e.message()));
    }
  }
}

}  // namespace velk::protocol::tsir
