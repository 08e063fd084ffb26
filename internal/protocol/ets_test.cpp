#include "internal/protocol/ets.h"

#include <gtest/gtest.h>

namespace velk::protocol::ets {
namespace {

std::string validateText(const Template& t) {
  try {
    Validate(t);
    return "";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrNotWellFormed)) << e.what();
    return e.what();
  }
}

Step step(std::string id, std::vector<std::string> after = {}) {
  return Step{.ID = id, .After = std::move(after), .Description = "do " + id};
}

Template base() {
  Template t;
  t.Version = "1.0";
  t.Steps = {step("A")};
  return t;
}

std::string orderOrError(const Template& t) {
  try {
    std::string out;
    for (const auto& s : t.TopologicalOrder()) out += s;
    return out;
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(ETS, TopologicalOrder) {
  struct Case {
    std::vector<Step> steps;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{step("A"), step("B", {"C"}), step("C", {"A"})}, "ACB"},
           {{step("A"), step("B", {"A"}), step("C", {"A"})}, "ABC"},
           {{step("A", {"B"}), step("B", {"A"})}, R"(cycle detected at step "A")"},
           {{step("A", {"Z"})}, R"(step "Z" not found)"},
           {{step("C", {"B", "A"}), step("B", {"A"}), step("A")}, "ABC"},
       }) {
    Template t = base();
    t.Steps = c.steps;
    EXPECT_EQ(orderOrError(t), c.want);
  }
  // A chain far longer than any stack would allow a recursive walk.
  Template chain = base();
  chain.Steps.clear();
  for (int i = 0; i < 200000; ++i) {
    chain.Steps.push_back(
        step("s" + std::to_string(i), i ? std::vector<std::string>{"s" + std::to_string(i - 1)}
                                        : std::vector<std::string>{}));
  }
  std::reverse(chain.Steps.begin(), chain.Steps.end());
  auto order = chain.TopologicalOrder();
  ASSERT_EQ(order.size(), 200000u);
  EXPECT_EQ(order.front(), "s0");
  EXPECT_EQ(order.back(), "s199999");
}

TEST(ETS, ValidationRules) {
  struct Case {
    std::string name;
    std::function<void(Template&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"ok", [](Template&) {}, ""},
      {"version", [](Template& t) { t.Version = ""; }, R"(WF: unsupported version "")"},
      {"role template", [](Template& t) { t.Role = "template"; }, ""},
      {"role contract", [](Template& t) { t.Role = "contract"; },
       R"(WF: role "contract" is not permitted)"},
      {"role plan", [](Template& t) { t.Role = "plan"; }, R"(WF: unknown role "plan")"},
      {"no steps", [](Template& t) { t.Steps.clear(); },
       "WF: template must contain at least 1 step"},
      {"empty id", [](Template& t) { t.Steps = {step("")}; }, "WF: step[0] id must not be empty"},
      {"dup id",
       [](Template& t) {
         t.Steps = {step("A"), step("A")};
       },
       R"(WF: duplicate step id "A")"},
      {"no description", [](Template& t) { t.Steps[0].Description = ""; },
       "WF: step[0] description must not be empty"},
      {"after later step",
       [](Template& t) {
         t.Steps = {step("A", {"B"}), step("B")};
       },
       ""},
      {"after missing",
       [](Template& t) {
         t.Steps = {step("A"), step("B", {"Z"})};
       },
       R"(WF: step[1] after ref "Z" not found)"},
      {"self", [](Template& t) { t.Steps = {step("A", {"A"})}; },
       "WF: step[0] self-reference in after"},
      {"task_ref type first",
       [](Template& t) {
         t.TaskRef = TaskRef{"x", "", ""};
       },
       R"(WF: task_ref.type must be "tsir")"},
      {"task_ref cid",
       [](Template& t) {
         t.TaskRef = TaskRef{"tsir", "", ""};
       },
       "WF: task_ref.cid must not be empty"},
      {"step task_ref type",
       [](Template& t) {
         t.Steps[0].TaskRef = TaskRef{"ccp", "c", ""};
       },
       R"(WF: step[0].task_ref.type must be "tsir")"},
      {"step task_ref cid",
       [](Template& t) {
         t.Steps[0].TaskRef = TaskRef{"tsir", "", ""};
       },
       "WF: step[0].task_ref.cid must not be empty"},
      {"condition 256", [](Template& t) { t.Steps[0].Hints["condition"] = std::string(256, 'c'); },
       ""},
      {"condition 400 bytes",
       [](Template& t) {
         for (int i = 0; i < 100; ++i) t.Steps[0].Hints["condition"] += "\xf0\x9f\x90\x9a";
       },
       "WF: step[0] condition hint exceeds 256 chars"},
      {"propagation all",
       [](Template& t) {
         t.Propagation = {{"k", "inherit", "all"}};
       },
       ""},
      {"propagation ALL",
       [](Template& t) {
         t.Propagation = {{"k", "inherit", "ALL"}};
       },
       R"(WF: propagation[0] target "ALL" is not a valid step id or "all")"},
      {"propagation step",
       [](Template& t) {
         t.Propagation = {{"k", "exclude", "A"}};
       },
       ""},
      {"propagation key",
       [](Template& t) {
         t.Propagation = {{"", "inherit", "A"}};
       },
       "WF: propagation[0] context_key must not be empty"},
      {"propagation mode",
       [](Template& t) {
         t.Propagation = {{"k", "copy", "A"}};
       },
       R"(WF: propagation[0] invalid mode "copy")"},
      {"propagation target",
       [](Template& t) {
         t.Propagation = {{"k", "inherit", ""}};
       },
       "WF: propagation[0] target must not be empty"},
      {"cycle after rules",
       [](Template& t) {
         t.Steps = {step("A", {"B"}), step("B", {"A"})};
         t.Meta = {{"", ""}};
       },
       R"(WF: cycle detected at step "A")"},
      {"meta",
       [](Template& t) {
         t.Meta = {{"m", ""}, {"m", ""}};
       },
       R"(WF: duplicate meta name "m")"},
  };
  for (const auto& c : cases) {
    Template t = base();
    c.edit(t);
    EXPECT_EQ(validateText(t), c.want) << c.name;
  }
}

TEST(ETS, HintsHaveOneEncoding) {
  // The same hints given in any order encode to one CID; the JSON lists them by name.
  Template a = Template::UnmarshalJSON(json::parse(
      R"({"ets":"1.0","steps":[{"id":"A","description":"d","hints":{"zz":"1","b":"2","aaa":"3"}}]})"));
  Template b = Template::UnmarshalJSON(json::parse(
      R"({"ets":"1.0","steps":[{"id":"A","description":"d","hints":{"aaa":"3","zz":"1","b":"2"}}]})"));
  EXPECT_EQ(a.CID(), b.CID());
  EXPECT_EQ(a.MarshalJSON()["steps"][0]["hints"].dump(), R"({"aaa":"3","b":"2","zz":"1"})");
  // CBOR: shorter keys first ("b", "zz", "aaa").
  std::string cbor = a.MarshalCBOR();
  EXPECT_LT(cbor.find("\x61"
                      "b"),
            cbor.find("\x62zz"));
  EXPECT_LT(cbor.find("\x62zz"), cbor.find("\x63"
                                           "aaa"));
  EXPECT_EQ(Template::UnmarshalCBOR(cbor), a);
  EXPECT_EQ(a.String(), "ETS v1.0 role=hint (1 steps)");
  Template t = base();
  t.Steps = {step("A"), step("B", {"A"}), step("C")};
  EXPECT_EQ(t.RootSteps(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(t.StepMap().at("B"), &t.Steps[1]);
}

}  // namespace
}  // namespace velk::protocol::ets
