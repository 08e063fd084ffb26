// The CBOR forms of the task documents and evidence packages, read by cborg (npm), an
// independent strict decoder, and written again by it: the bytes come back unchanged, so cborg
// reads the same values and our forms are already in its deterministic order.
#include <gtest/gtest.h>

#include <sstream>

#include "internal/protocol/ccp.h"
#include "internal/protocol/esdp.h"
#include "internal/protocol/ets.h"
#include "internal/protocol/tsir.h"
#include "lib/multiformats/base.h"
#include "test/support/process.h"

namespace velk::protocol {
namespace {

using json = nlohmann::json;

TEST(ProtocolCborg, DocumentFormsRoundTripUnchanged) {
  if (!testsupport::HaveNode()) GTEST_SKIP() << "no node binary in test/interop";
  std::vector<std::string> forms = {
      tsir::TaskDoc::UnmarshalJSON(
          json::parse(R"({"tsir":"1.0","tasks":[{"intent":{"body":"x"}}]})"))
          .MarshalCBOR(),
      tsir::TaskDoc::UnmarshalJSON(json::parse(R"({"tsir":"1.0",
        "meta":[{"name":"a","value":"\u00fc\u6c34"}],"links":[{"rel":"parent","href":"../x"}],
        "tasks":[{"id":"t","intent":{"summary":"s","format":"markdown","body":"b"},
          "requires":[{"id":"r","necessity":"must"}],
          "accepts":[{"type":"test","outputs":[{"format":"a/b"}],"schema":{"type":"regex","body":"."}}],
          "contexts":[{"key":"k","value":"v","visibility":"open"}]}]})"))
          .MarshalCBOR(),
      ccp::Contract::UnmarshalJSON(json::parse(R"({"ccp":"1.0",
        "task_ref":{"type":"tsir","cid":"c","task_id":"t"},
        "commercial":{"reward":18446744073709551615,"fee_rate":0.1,"milestones":[{"id":"m","desc":"d","amount":7}]},
        "participation":{"mode":"open","require_deposit":true,"deposit_rate":0.3,"max_claimants":300},
        "adjudication":{"escalation":[{"from":"a","to":"b","trigger":"t","override":true}]}})"))
          .MarshalCBOR(),
      ets::Template::UnmarshalJSON(json::parse(R"({"ets":"1.0","steps":[
        {"id":"A","description":"d","hints":{"zz":"1","b":"2","aaa":"3","ab":"4"}},
        {"id":"B","after":["A"],"description":"d","task_ref":{"type":"tsir","cid":"c"}}]})"))
          .MarshalCBOR(),
      ets::Template{.Version = "1.0"}.MarshalCBOR(),  // an empty required list as null
  };
  esdp::EvidencePackage p;
  p.ID = "e", p.TaskID = "t", p.Submitter = "s", p.Type = esdp::kCheck, p.SubmittedAt = -3;
  p.Content.Pass = false;
  p.Content.Rating = 4;
  forms.push_back(p.MarshalCBOR());
  forms.push_back(esdp::SignableBytes(p));

  std::string input;
  for (const auto& f : forms) input += mf::Base16Encode(f) + "\n";
  auto r = testsupport::RunNodeScript("cbor_check.mjs", {"roundtrip"}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream out(r.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), forms.size()) << r.out;
  for (size_t i = 0; i < forms.size(); ++i) EXPECT_EQ(lines[i], mf::Base16Encode(forms[i])) << i;
  EXPECT_EQ(lines[0], "a20163312e300481a10aa1036178");
}

}  // namespace
}  // namespace velk::protocol
