#include "internal/protocol/tsir.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "lib/multiformats/base.h"

namespace velk::protocol::tsir {
namespace {

std::string validateText(const TaskDoc& d) {
  try {
    Validate(d);
    return "";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrNotWellFormed)) << e.what();
    return e.what();
  }
}

TaskDoc fromJSON(const std::string& text) { return TaskDoc::UnmarshalJSON(json::parse(text)); }

TaskDoc minimal() {
  TaskDoc d;
  d.Version = "1.0";
  d.Tasks.push_back(Task{.Intent = {.Body = "x"}});
  return d;
}

TEST(TSIR, GoldenVector) {
  TaskDoc d = fromJSON(R"({"tsir":"1.0","tasks":[{"intent":{"body":"x"}}]})");
  EXPECT_EQ(mf::Base16Encode(d.MarshalCBOR()), "a20163312e300481a10aa1036178");
  EXPECT_EQ(d.CID(), "e6cf38a0a35f1600b41448492a9552a235177e559114ec34bf55be4dacbcb812");
  EXPECT_EQ(d.String(), "TSIR v1.0 (1 tasks)");
  EXPECT_EQ(TaskDoc::UnmarshalCBOR(d.MarshalCBOR()), d);
}

TEST(TSIR, FullDocumentRoundTripsInBothForms) {
  TaskDoc d = fromJSON(R"({
    "tsir": "1.0", "unknown": 7,
    "meta": [{"name": "a", "value": "1"}],
    "links": [{"rel": "parent", "href": "../up", "title": "t"}],
    "tasks": [{"id": "t1",
      "intent": {"summary": "s", "format": "markdown", "body": "do it"},
      "requires": [{"id": "go", "type": "skill", "necessity": "must", "description": "d"}],
      "accepts": [{"type": "artifact", "description": "x",
                   "outputs": [{"format": "text/markdown", "max_size": "1MB", "name": "n"}],
                   "schema": {"type": "regex", "body": ".*"}}],
      "contexts": [{"key": "repo", "value": "v", "src": "s", "format": "f",
                    "visibility": "open"}]}]})");
  EXPECT_EQ(validateText(d), "");
  EXPECT_EQ(TaskDoc::UnmarshalCBOR(d.MarshalCBOR()), d);
  EXPECT_EQ(TaskDoc::UnmarshalJSON(json::parse(d.MarshalJSON().dump())), d);
  // The JSON form lists the members in table order.
  EXPECT_TRUE(d.MarshalJSON().dump().starts_with(R"({"tsir":"1.0","meta":[{"name":"a","valu)"));
  EXPECT_EQ(d.MarshalCBOR(), d.MarshalCBOR());
}

TEST(TSIR, EmptyOptionalListsAreLeftOut) {
  TaskDoc a = minimal(), b = minimal();
  EXPECT_EQ(a.CID(),
            fromJSON(R"({"tsir":"1.0","meta":[],"tasks":[{"intent":{"body":"x"}}]})").CID());
  b.Tasks[0].Intent.Format = "text";
  EXPECT_NE(a.CID(), b.CID());
  EXPECT_EQ(a.Tasks[0].Intent.EffectiveFormat(), "text");
  EXPECT_EQ(Context{}.EffectiveVisibility(), "restricted");
}

TEST(TSIR, ReadsKeysInAnyOrderAndIndefiniteLengths) {
  // {4: [_ {10: {3: "x"}}], 99: 1, 1: "1.0"} with an indefinite array.
  std::string bytes = mf::Base16Decode(
      "a3049fa10aa1036178ff18630101633"
      "12e30");
  EXPECT_EQ(TaskDoc::UnmarshalCBOR(bytes), minimal());
}

TEST(TSIR, ValidationRules) {
  struct Case {
    std::string name;
    std::function<void(TaskDoc&)> edit;
    std::string want;
  };
  auto task = [](TaskDoc& d) -> Task& { return d.Tasks[0]; };
  std::vector<Case> cases = {
      {"ok", [](TaskDoc&) {}, ""},
      {"version blank", [](TaskDoc& d) { d.Version = "1.0 "; },
       R"(WF: unsupported version "1.0 ")"},
      {"version 1", [](TaskDoc& d) { d.Version = "1"; }, R"(WF: unsupported version "1")"},
      {"no tasks", [](TaskDoc& d) { d.Tasks.clear(); },
       "WF-1: document must contain at least 1 task"},
      {"200 tasks", [](TaskDoc& d) { d.Tasks.resize(200, d.Tasks[0]); }, ""},
      {"201 tasks", [](TaskDoc& d) { d.Tasks.resize(201, d.Tasks[0]); },
       "WF-1: 201 tasks exceeds maximum 200"},
      {"meta before links and tasks",
       [](TaskDoc& d) {
         d.Meta = {{"a", "1"}, {"a", "2"}};
         d.Links = {{"child", "x", ""}};
         d.Tasks[0].Intent.Body = "";
       },
       R"(WF-10: duplicate meta name "a")"},
      {"meta empty name",
       [](TaskDoc& d) {
         d.Meta = {{"", "1"}};
       },
       "WF-10: meta entry name must not be empty"},
      {"link empty rel",
       [](TaskDoc& d) {
         d.Links = {{"", "x", ""}};
       },
       "WF-9: link rel must not be empty"},
      {"link child",
       [](TaskDoc& d) {
         d.Links = {{"child", "x", ""}};
       },
       R"(WF-9: unknown link rel "child")"},
      {"link parent relative",
       [](TaskDoc& d) {
         d.Links = {{"parent", "../a?b#c", ""}};
       },
       ""},
      {"link empty href",
       [](TaskDoc& d) {
         d.Links = {{"related", "", ""}};
       },
       "WF-9: link href must not be empty"},
      {"link control char",
       [](TaskDoc& d) {
         d.Links = {{"related", "a\x01", ""}};
       },
       R"(WF-9: invalid link href "a\x01": parse "a\x01": net/url: invalid control character in URL)"},
      {"link bad escape",
       [](TaskDoc& d) {
         d.Links = {{"related", "http://h/%zz", ""}};
       },
       R"(WF-9: invalid link href "http://h/%zz": parse "http://h/%zz": invalid URL escape "%zz")"},
      {"link bad port",
       [](TaskDoc& d) {
         d.Links = {{"related", "http://h:8x/", ""}};
       },
       R"(WF-9: invalid link href "http://h:8x/": parse "http://h:8x/": invalid port ":8x" after host)"},
      {"link colon segment",
       [](TaskDoc& d) {
         d.Links = {{"related", "a:b/c", ""}};
       },
       ""},
      {"link colon first segment",
       [](TaskDoc& d) {
         d.Links = {{"related", "1a:b/c", ""}};
       },
       R"(WF-9: invalid link href "1a:b/c": parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"link missing scheme",
       [](TaskDoc& d) {
         d.Links = {{"related", ":x", ""}};
       },
       R"(WF-9: invalid link href ":x": parse ":x": missing protocol scheme)"},
      {"link ipv6",
       [](TaskDoc& d) {
         d.Links = {{"related", "http://[::1]:80/x", ""}};
       },
       ""},
      {"link bad host",
       [](TaskDoc& d) {
         d.Links = {{"related", "http://a b/", ""}};
       },
       R"(WF-9: invalid link href "http://a b/": parse "http://a b/": invalid character " " in host name)"},
      {"two tasks without id", [](TaskDoc& d) { d.Tasks.push_back(d.Tasks[0]); }, ""},
      {"duplicate task id",
       [](TaskDoc& d) {
         d.Tasks[0].ID = "a";
         d.Tasks.push_back(d.Tasks[0]);
       },
       R"(task[1]: WF-3: duplicate task id "a")"},
      {"empty body", [&](TaskDoc& d) { task(d).Intent.Body = ""; },
       "task[0]: WF-2: intent body must not be empty"},
      {"body 16384", [&](TaskDoc& d) { task(d).Intent.Body.assign(16384, 'b'); }, ""},
      {"body 16385", [&](TaskDoc& d) { task(d).Intent.Body.assign(16385, 'b'); },
       "task[0]: WF-2: intent body 16385 bytes exceeds max 16384"},
      {"summary 140 three-byte",
       [&](TaskDoc& d) {
         for (int i = 0; i < 140; ++i) task(d).Intent.Summary += "\xe6\xb0\xb4";
       },
       ""},
      {"summary 141", [&](TaskDoc& d) { task(d).Intent.Summary.assign(141, 's'); },
       "task[0]: WF-2: intent summary exceeds 140 chars"},
      {"format html", [&](TaskDoc& d) { task(d).Intent.Format = "html"; },
       R"(task[0]: WF-2: unknown intent format "html")"},
      {"51 requires",
       [&](TaskDoc& d) {
         task(d).Requires.resize(51, {"r", "", "must", ""});
       },
       "task[0]: WF: 51 requires exceeds max 50"},
      {"require empty id",
       [&](TaskDoc& d) {
         task(d).Requires = {{"", "", "must", ""}};
       },
       "task[0]: WF: require[0] id must not be empty"},
      {"require empty necessity",
       [&](TaskDoc& d) {
         task(d).Requires = {{"r", "", "", ""}};
       },
       R"(task[0]: WF: require[0] invalid necessity "")"},
      {"require bad type",
       [&](TaskDoc& d) {
         task(d).Requires = {{"r", "x", "should", ""}};
       },
       R"(task[0]: WF: require[0] invalid type "x")"},
      {"21 accepts", [&](TaskDoc& d) { task(d).Accepts.resize(21, Accept{.Type = "test"}); },
       "task[0]: WF: 21 accepts exceeds max 20"},
      {"accept bad type", [&](TaskDoc& d) { task(d).Accepts = {Accept{.Type = "vibe"}}; },
       R"(task[0]: WF: accept[0] invalid type "vibe")"},
      {"output json",
       [&](TaskDoc& d) {
         task(d).Accepts = {Accept{.Type = "test", .Outputs = {{"application/json"}, {"json"}}}};
       },
       R"(task[0]: WF-5: accept[0].output[1] format "json" is not a valid MIME type)"},
      {"output empty",
       [&](TaskDoc& d) { task(d).Accepts = {Accept{.Type = "test", .Outputs = {{""}}}}; },
       R"(task[0]: WF-5: accept[0].output[0] format "" is not a valid MIME type)"},
      {"schema type",
       [&](TaskDoc& d) {
         task(d).Accepts = {Accept{.Type = "test", .Schema = Schema{"xsd", "b"}}};
       },
       R"(task[0]: WF: accept[0] schema type "xsd" invalid)"},
      {"schema body",
       [&](TaskDoc& d) {
         task(d).Accepts = {Accept{.Type = "test", .Schema = Schema{"regex", ""}}};
       },
       "task[0]: WF: accept[0] schema body must not be empty"},
      {"51 contexts",
       [&](TaskDoc& d) {
         for (int i = 0; i < 51; ++i) task(d).Contexts.push_back({std::to_string(i)});
       },
       "task[0]: WF: 51 contexts exceeds max 50"},
      {"context empty key", [&](TaskDoc& d) { task(d).Contexts = {{""}}; },
       "task[0]: WF-6: context[0] key must not be empty"},
      {"context key twice",
       [&](TaskDoc& d) {
         task(d).Contexts = {{"repo"}, {"repo"}};
       },
       R"(task[0]: WF-6: duplicate context key "repo")"},
      {"context key in two tasks",
       [&](TaskDoc& d) {
         task(d).Contexts = {{"repo"}};
         d.Tasks.push_back(d.Tasks[0]);
       },
       ""},
      {"visibility",
       [&](TaskDoc& d) {
         task(d).Contexts = {{"k", "", "", "", "public"}};
       },
       R"(task[0]: WF: context[0] invalid visibility "public")"},
      {"value 4096",
       [&](TaskDoc& d) {
         task(d).Contexts = {{"k", std::string(4096, 'v')}};
       },
       ""},
      {"value 4097",
       [&](TaskDoc& d) {
         task(d).Contexts = {{"k", std::string(4097, 'v')}};
       },
       "task[0]: WF: context[0] value 4097 bytes exceeds max 4096"},
      {"total 32768",
       [&](TaskDoc& d) {
         for (int i = 0; i < 8; ++i)
           task(d).Contexts.push_back({std::to_string(i), std::string(4096, 'v')});
       },
       ""},
      {"total 40000",
       [&](TaskDoc& d) {
         for (int i = 0; i < 10; ++i)
           task(d).Contexts.push_back({std::to_string(i), std::string(4000, 'v')});
       },
       "task[0]: WF: total context size 40000 exceeds max 32768"},
  };
  for (const auto& c : cases) {
    TaskDoc d = minimal();
    c.edit(d);
    EXPECT_EQ(validateText(d), c.want) << c.name;
  }
}

TEST(TSIR, WrongTypesAreDecodeErrors) {
  for (const char* text : {R"({"tsir":1})", R"({"tsir":"1.0","tasks":{}})",
                           R"({"tsir":"1.0","tasks":[{"intent":"x"}]})", R"([1])",
                           R"({"tsir":"1.0","tasks":[{"intent":{"body":["x"]}}]})"}) {
    try {
      fromJSON(text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_TRUE(Is(e, ErrDecode)) << text << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace velk::protocol::tsir
