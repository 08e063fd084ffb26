// CIDs of content blocks computed by our code and by the npm multiformats package must match.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "internal/base/strings.h"
#include "internal/cas/envelope.h"
#include "internal/cas/testutil.h"
#include "test/support/process.h"

extern char** environ;

namespace velk::cas {
namespace {


std::vector<std::string> JSCIDs(const std::vector<std::string>& blocks) {
  std::string input;
  for (const auto& b : blocks) input += HexEncode(b) + "\n";
  auto r = testsupport::RunNodeScript("cas_cid.mjs", {}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::istringstream out(r.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

TEST(CASInterop, MultiformatsComputesTheSameCIDs) {
  if (!testsupport::HaveNode()) GTEST_SKIP() << "no node binary in test/interop";
  Envelope example;
  example.Type = 1;
  example.Author = "a";
  example.Payload = "{}";
  ASSERT_EQ(HexEncode(example.signable()), "a4010102616103427b7d0400");

  auto key = testing::NewKey();
  std::vector<Envelope> envelopes = {example};
  Envelope full = NewEnvelope(kTypeIdentity, key.did, std::string(5000, 'p'),
                              {mf::Cid::Sum(mf::kCodecDagCBOR, "prev")});
  full.Metadata = "meta";
  full.Sign(key.priv);
  envelopes.push_back(full);
  envelopes.push_back(NewEnvelope(kTypeCognitiveUnit, key.did, ""));

  std::vector<std::string> signable;
  for (const auto& e : envelopes) signable.push_back(e.signable());
  auto js = JSCIDs(signable);
  ASSERT_EQ(js.size(), envelopes.size());
  EXPECT_EQ(js[0], "bafyreifqnybyklfejyzfkrrfpa27okdbry47easinpp6umdhs6edoagrlu");
  for (size_t i = 0; i < envelopes.size(); ++i) {
    EXPECT_EQ(envelopes[i].ComputeCID().first.ToString(), js[i]) << i;
  }
}

}  // namespace
}  // namespace velk::cas
