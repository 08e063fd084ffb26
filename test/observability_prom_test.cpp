// The metrics export read back by parse-prometheus-text-format (npm), an independent parser of
// the Prometheus text exposition format: every family, help text and label value, hostile ones
// included, must come back exactly as registered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/observability/metrics.h"
#include "internal/base/fs.h"
#include "test/support/process.h"

extern char** environ;

namespace velk::observability {
namespace {


using json = nlohmann::json;

// Runs prom_check.mjs over text; returns its JSON, or fails the test with the parser's complaint.
json parseWithNode(const std::string& text) {
  testsupport::TempDir dir("velk-prom");
  const std::string in = dir.Join("export.txt");
  fs::WriteFile(in, text, 0600);
  auto r = testsupport::RunNodeScript("prom_check.mjs", {in});
  EXPECT_EQ(r.exit_code, 0) << r.err << "\n--- export:\n" << text;
  if (r.out.empty()) return json::object();
  return json::parse(r.out);
}

const json* family(const json& parsed, const std::string& name) {
  for (const auto& f : parsed["families"]) {
    if (f["name"] == name) return &f;
  }
  return nullptr;
}

// The value the parser read for the sample line of that name and labels, or "(missing)".
std::string sampleValue(const json& parsed, const std::string& name, const Labels& labels) {
  const json want(labels);
  for (const auto& s : parsed["samples"]) {
    if (s["name"] == name && s["labels"] == want) return s["value"].get<std::string>();
  }
  return "(missing)";
}

const std::vector<std::string> kHostile = {
    "a\"b",
    "back\\slash",
    "line\nfeed",
    "}{,=",
    "\"",
    "\\",
    "\\n",
    "\\\"",
    "",
    "\xc3\xa9 \xe2\x9c\x93",
    "le=\"x\"",
    "# HELP fake",
    "x\\",
    "\\\\\\\\",
    "a,b=\"c\"",
    " spaced ",
    "tab\there",
    "\n\n",
    "\"}\n# TYPE evil counter\nevil 1",
};

TEST(PrometheusInterop, HostileLabelValuesRoundTrip) {
  Registry r;
  Counter& c = r.RegisterCounter("velk.api.requests.total", "1", "requests\nby \\ route",
                                 {"path", "method"});
  Gauge& g = r.RegisterGauge("velk.peers.connected", "1", "peers \"now\"", {"who"});
  Histogram& h = r.RegisterHistogram("velk.api.latency", "ms", "latency", {1, 10}, {"path"});
  for (size_t i = 0; i < kHostile.size(); ++i) {
    c.Add({{"path", kHostile[i]}, {"method", "GET"}}, i + 1);
    g.Set({{"who", kHostile[i]}}, -static_cast<int64_t>(i));
    h.Observe({{"path", kHostile[i]}}, static_cast<double>(i));
  }
  const json parsed = parseWithNode(r.PrometheusExport());

  const json* fc = family(parsed, "velk_api_requests_total");
  ASSERT_NE(fc, nullptr) << parsed.dump(1);
  EXPECT_EQ((*fc)["type"], "COUNTER");
  EXPECT_EQ((*fc)["help"], "requests\nby \\ route");
  EXPECT_EQ((*fc)["metrics"].size(), kHostile.size());
  const json* fg = family(parsed, "velk_peers_connected");
  ASSERT_NE(fg, nullptr);
  EXPECT_EQ((*fg)["type"], "GAUGE");
  EXPECT_EQ((*fg)["help"], "peers \"now\"");
  const json* fh = family(parsed, "velk_api_latency");
  ASSERT_NE(fh, nullptr);
  EXPECT_EQ((*fh)["type"], "HISTOGRAM");
  EXPECT_EQ(parsed["families"].size(), 3u) << "no family injected by a label value";

  for (size_t i = 0; i < kHostile.size(); ++i) {
    const std::string& v = kHostile[i];
    SCOPED_TRACE(testing::PrintToString(v));
    EXPECT_EQ(sampleValue(parsed, "velk_api_requests_total", {{"path", v}, {"method", "GET"}}),
              std::to_string(i + 1));
    EXPECT_EQ(sampleValue(parsed, "velk_peers_connected", {{"who", v}}),
              std::to_string(-static_cast<int64_t>(i)));
    EXPECT_EQ(sampleValue(parsed, "velk_api_latency_bucket", {{"path", v}, {"le", "10"}}),
              i <= 10 ? "1" : "0");
    EXPECT_EQ(sampleValue(parsed, "velk_api_latency_bucket", {{"path", v}, {"le", "+Inf"}}), "1");
    EXPECT_EQ(sampleValue(parsed, "velk_api_latency_count", {{"path", v}}), "1");
  }
}

TEST(PrometheusInterop, EveryKindAndNumberFormParses) {
  Registry r;
  r.RegisterCounter("velk.gossip.in", "1", "in").Add({}, 18446744073709551615u);
  r.RegisterGauge("velk.tasks.open", "1", "open").Dec();
  r.RegisterHistogram("velk.idle", "ms", "never observed", {1});
  Histogram& h = r.RegisterHistogram("velk.sizes", "b", "sizes", {1000000, 0.005, 1e-5, 250});
  h.Observe({}, 0.001);
  h.Observe({}, 3e6);
  Histogram& odd = r.RegisterHistogram("velk.odd", "1", "odd sums", {1});
  odd.Observe({{"k", "nan"}}, std::numeric_limits<double>::quiet_NaN());
  odd.Observe({{"k", "inf"}}, std::numeric_limits<double>::infinity());
  odd.Observe({{"k", "whole"}}, 2);

  const json parsed = parseWithNode(r.PrometheusExport());
  std::vector<std::string> names;
  for (const auto& f : parsed["families"]) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"velk_gossip_in", "velk_idle", "velk_odd",
                                             "velk_sizes", "velk_tasks_open"}));
  EXPECT_EQ(sampleValue(parsed, "velk_gossip_in", {}), "18446744073709551615");
  EXPECT_EQ(sampleValue(parsed, "velk_tasks_open", {}), "-1");
  EXPECT_EQ(sampleValue(parsed, "velk_sizes_bucket", {{"le", "1e-05"}}), "0");
  EXPECT_EQ(sampleValue(parsed, "velk_sizes_bucket", {{"le", "0.005"}}), "1");
  EXPECT_EQ(sampleValue(parsed, "velk_sizes_bucket", {{"le", "1e+06"}}), "1");
  EXPECT_EQ(sampleValue(parsed, "velk_sizes_bucket", {{"le", "+Inf"}}), "2");
  EXPECT_EQ(sampleValue(parsed, "velk_sizes_sum", {}), "3.000000001e+06");
  EXPECT_EQ(sampleValue(parsed, "velk_odd_sum", {{"k", "nan"}}), "NaN");
  EXPECT_EQ(sampleValue(parsed, "velk_odd_sum", {{"k", "inf"}}), "+Inf");
  EXPECT_EQ(sampleValue(parsed, "velk_odd_sum", {{"k", "whole"}}), "2.0");
}

}  // namespace
}  // namespace velk::observability
