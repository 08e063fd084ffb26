#include "internal/observability/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace velk::observability {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Metrics, UnlabelledCounterExport) {
  Registry r;
  Counter& c = r.RegisterCounter("velk.api.requests.total", "1", "API requests");
  c.Inc({});
  c.Inc();
  EXPECT_EQ(r.PrometheusExport(),
            "# HELP velk_api_requests_total API requests\n"
            "# TYPE velk_api_requests_total counter\n"
            "velk_api_requests_total 2\n");
  EXPECT_EQ(c.Value(), 2u);
  EXPECT_EQ(c.Value({{"x", "y"}}), 0u);
}

TEST(Metrics, EmptyRegistryAndEmptyHelp) {
  Registry r;
  EXPECT_EQ(r.PrometheusExport(), "");
  r.RegisterGauge("g", "1", "");
  EXPECT_EQ(r.PrometheusExport(), "# HELP g \n# TYPE g gauge\n");
}

TEST(Metrics, SameNameOtherKindReplacesDescription) {
  Registry r;
  Counter& c = r.RegisterCounter("velk.peers", "1", "as counter");
  c.Add({}, 7);
  Gauge& g = r.RegisterGauge("velk.peers", "1", "as gauge");
  EXPECT_NE(static_cast<void*>(&c), static_cast<void*>(&g));
  g.Set({}, -3);
  EXPECT_EQ(&r.RegisterCounter("velk.peers", "x", "y"), &c);
  EXPECT_EQ(r.PrometheusExport(),
            "# HELP velk_peers as gauge\n# TYPE velk_peers gauge\nvelk_peers -3\n");
}

TEST(Metrics, HistogramRegistrationKeepsFirstBoundsSorted) {
  Registry r;
  Histogram& h = r.RegisterHistogram("h", "ms", "first", {10, 1, 5, 5});
  Histogram& again = r.RegisterHistogram("h", "s", "second", {100});
  EXPECT_EQ(&h, &again);
  h.Observe({}, 7);
  EXPECT_EQ(h.Snapshot().Buckets, (std::vector<double>{1, 5, 5, 10}));
  EXPECT_EQ(h.Snapshot().BucketCounts, (std::vector<uint64_t>{0, 0, 0, 1}));
  EXPECT_NE(r.PrometheusExport().find("# HELP h first\n"), std::string::npos);
}

TEST(Metrics, HistogramObservationsAndExport) {
  Registry r;
  Histogram& h = r.RegisterHistogram("velk.api.latency", "ms", "latency", {10, 1, 5});
  for (double v : {0.5, 3.0, 100.0}) h.Observe({}, v);
  HistogramSnapshot s = h.Snapshot();
  EXPECT_EQ(s.BucketCounts, (std::vector<uint64_t>{1, 1, 0}));
  EXPECT_EQ(s.Count, 3u);
  EXPECT_EQ(s.Sum, 103.5);
  EXPECT_EQ(r.PrometheusExport(),
            "# HELP velk_api_latency latency\n"
            "# TYPE velk_api_latency histogram\n"
            "velk_api_latency_bucket{le=\"1\"} 1\n"
            "velk_api_latency_bucket{le=\"5\"} 2\n"
            "velk_api_latency_bucket{le=\"10\"} 2\n"
            "velk_api_latency_bucket{le=\"+Inf\"} 3\n"
            "velk_api_latency_sum 103.5\n"
            "velk_api_latency_count 3\n");

  Histogram& h2 = r.RegisterHistogram("b", "ms", "b", {1, 5, 10});
  h2.Observe({{"route", "/a"}}, 2);
  h2.Observe({{"route", "/a"}}, 3);
  h2.Observe({{"route", "/a"}}, 1);  // on a bound: that bucket
  h2.Observe({{"route", "/a"}}, kNaN);
  const std::string out = r.PrometheusExport();
  EXPECT_NE(out.find("b_bucket{route=\"/a\",le=\"1\"} 1\n"
                     "b_bucket{route=\"/a\",le=\"5\"} 3\n"
                     "b_bucket{route=\"/a\",le=\"10\"} 3\n"
                     "b_bucket{route=\"/a\",le=\"+Inf\"} 4\n"
                     "b_sum{route=\"/a\"} NaN\n"
                     "b_count{route=\"/a\"} 4\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(h2.Snapshot({{"route", "/b"}}).Buckets.size(), 0u) << "missing series is empty";

  Histogram& h3 = r.RegisterHistogram("c", "ms", "c", {1, 5, 10});
  h3.Observe({}, 2);
  h3.Observe({}, 3);
  EXPECT_NE(r.PrometheusExport().find("c_sum 5.0\n"), std::string::npos);
}

// Updates through a held cell land in the series its labels name, exported as Add and Observe
// with those labels would leave them.
TEST(Metrics, CellsAreTheirLabelsSeries) {
  Registry by_labels, by_cells;
  for (Registry* r : {&by_labels, &by_cells}) {
    r->RegisterCounter("c", "1", "c", {"path", "status"});
    r->RegisterHistogram("h", "ms", "h", {1, 5}, {"path"});
  }
  const Labels a{{"path", "/a"}, {"status", "200"}}, b{{"path", "/b\"q\""}, {"status", "404"}};
  Counter& c = by_labels.RegisterCounter("c", "1", "c");
  Histogram& h = by_labels.RegisterHistogram("h", "ms", "h", {});
  c.Add(a, 3);
  c.Inc(b);
  h.Observe({{"path", "/a"}}, 0.5);
  h.Observe({{"path", "/a"}}, 7);
  h.Observe({{"path", "/b\"q\""}}, 2);

  Counter& cc = by_cells.RegisterCounter("c", "1", "c");
  Histogram& hh = by_cells.RegisterHistogram("h", "ms", "h", {});
  std::atomic<uint64_t>& ca = cc.Cell(a);
  EXPECT_EQ(&ca, &cc.Cell(a));
  ca += 2;
  cc.Inc(a);
  cc.Cell(b)++;
  Histogram::Series& ha = hh.Find({{"path", "/a"}});
  EXPECT_EQ(&ha, &hh.Find({{"path", "/a"}}));
  hh.Observe(ha, 0.5);
  hh.Observe({{"path", "/a"}}, 7);
  hh.Observe(hh.Find({{"path", "/b\"q\""}}), 2);

  EXPECT_EQ(cc.Value(a), 3u);
  EXPECT_EQ(by_cells.PrometheusExport(), by_labels.PrometheusExport());
}

TEST(Metrics, BoundsFormatting) {
  Registry r;
  r.RegisterHistogram("h", "s", "h", {0.005, 1000000, 100000, 1e-5}).Observe({}, 0);
  const std::string out = r.PrometheusExport();
  for (const char* le : {"le=\"1e-05\"", "le=\"0.005\"", "le=\"100000\"", "le=\"1e+06\""}) {
    EXPECT_NE(out.find(le), std::string::npos) << le << "\n" << out;
  }
}

TEST(Metrics, NeverObservedHistogramHasOnlyHeader) {
  Registry r;
  r.RegisterHistogram("velk.idle", "ms", "idle", {1});
  EXPECT_EQ(r.PrometheusExport(), "# HELP velk_idle idle\n# TYPE velk_idle histogram\n");
}

TEST(Metrics, LabelKeys) {
  Labels a;
  a["status"] = "200";
  a["method"] = "GET";
  Labels b;
  b["method"] = "GET";
  b["status"] = "200";
  EXPECT_EQ(labelsToKey(a), "method=\"GET\",status=\"200\"");
  EXPECT_EQ(labelsToKey(b), labelsToKey(a));
  EXPECT_EQ(labelsToKey({}), "");
  EXPECT_EQ(labelsToKey({{"v", "a\"b\\c\nd"}}), R"(v="a\"b\\c\nd")");
  // Upper case sorts before lower case: byte order.
  EXPECT_EQ(labelsToKey({{"b", "1"}, {"B", "2"}, {"a", "3"}}), R"(B="2",a="3",b="1")");
}

TEST(Metrics, HostileValuesStayTheirOwnSeries) {
  Registry r;
  Counter& c = r.RegisterCounter("c", "1", "c");
  c.Inc({{"a", "x\",b=\"y"}});
  c.Inc({{"a", "x"}, {"b", "y"}});
  c.Inc({{"a", "x"}, {"b", "y"}});
  EXPECT_EQ(c.Value({{"a", "x\",b=\"y"}}), 1u);
  EXPECT_EQ(c.Value({{"a", "x"}, {"b", "y"}}), 2u);
  const std::string out = r.PrometheusExport();
  EXPECT_NE(out.find("c{a=\"x\\\",b=\\\"y\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("c{a=\"x\",b=\"y\"} 2\n"), std::string::npos) << out;
}

TEST(Metrics, HelpIsEscaped) {
  Registry r;
  r.RegisterCounter("c", "1", "two\nlines \\ and \"quotes\"");
  EXPECT_EQ(r.PrometheusExport(), "# HELP c two\\nlines \\\\ and \"quotes\"\n# TYPE c counter\n");
}

// The pieces other collectors' families are written with read like the registry's own.
TEST(Metrics, CollectorFamiliesWrittenLikeTheRegistrys) {
  Registry r;
  r.RegisterGauge("g", "1", "two\nlines \\ and \"quotes\"").Set({{"k", "v\""}}, 3);
  std::string out;
  WriteFamilyHeader(out, "g", "two\nlines \\ and \"quotes\"", "gauge");
  WriteSample(out, "g", labelsToKey({{"k", "v\""}}), "3");
  EXPECT_EQ(out, r.PrometheusExport());
  out.clear();
  WriteSample(out, "up", "", formatG(1));
  WriteSample(out, "conns", labelsToKey({{"dir", "in"}, {"a", "b"}}), formatG(0.5));
  EXPECT_EQ(out, "up 1\nconns{a=\"b\",dir=\"in\"} 0.5\n");
}

TEST(Metrics, GaugeOperationsAndSeriesOrder) {
  Registry r;
  Gauge& g = r.RegisterGauge("velk.g", "1", "g", {"k"});
  g.Dec({{"k", "new"}});
  EXPECT_EQ(g.Value({{"k", "new"}}), -1);
  g.Inc({{"k", "up"}});
  g.Inc({{"k", "up"}});
  g.Set({}, 40);
  g.Inc();
  g.Set({{"k", "set"}}, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(g.Value({{"k", "missing"}}), 0);
  EXPECT_EQ(r.PrometheusExport(),
            "# HELP velk_g g\n# TYPE velk_g gauge\n"
            "velk_g 41\n"
            "velk_g{k=\"new\"} -1\n"
            "velk_g{k=\"set\"} -9223372036854775808\n"
            "velk_g{k=\"up\"} 2\n");
}

TEST(Metrics, NamesSortedAndOnlyDotsReplaced) {
  Registry r;
  r.RegisterCounter("velk.b", "1", "b").Inc();
  r.RegisterCounter("velk.a-b.c", "1", "ab").Add({}, 18446744073709551615u);
  r.RegisterGauge("velk.A", "1", "A");
  EXPECT_EQ(r.PrometheusExport(),
            "# HELP velk_A A\n# TYPE velk_A gauge\n"
            "# HELP velk_a-b_c ab\n# TYPE velk_a-b_c counter\nvelk_a-b_c 18446744073709551615\n"
            "# HELP velk_b b\n# TYPE velk_b counter\nvelk_b 1\n");
}

TEST(Metrics, TypeNames) {
  struct Case {
    int kind;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{0, "counter"},
                                         {1, "gauge"},
                                         {2, "histogram"},
                                         {3, "gauge"},
                                         {4, "unknown"},
                                         {-1, "unknown"}}) {
    EXPECT_EQ(String(static_cast<MetricType>(c.kind)), c.want) << c.kind;
  }
}

TEST(Metrics, FormatG) {
  struct Case {
    double v;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{0.005, "0.005"},
                                         {1000000, "1e+06"},
                                         {100000, "100000"},
                                         {250, "250"},
                                         {1e-5, "1e-05"},
                                         {0.0001, "0.0001"},
                                         {123456.7, "123456.7"},
                                         {1234567, "1.234567e+06"},
                                         {0.1, "0.1"},
                                         {1.0 / 3, "0.3333333333333333"},
                                         {-2.5, "-2.5"},
                                         {0, "0"},
                                         {1e21, "1e+21"},
                                         {1.5e300, "1.5e+300"},
                                         {5e-324, "5e-324"},
                                         {kInf, "+Inf"},
                                         {-kInf, "-Inf"},
                                         {kNaN, "NaN"}}) {
    EXPECT_EQ(formatG(c.v), c.want) << c.want;
  }
}

TEST(Metrics, FormatFloat) {
  struct Case {
    double v;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{0, "0.0"},
                                         {5, "5.0"},
                                         {1234, "1234.0"},
                                         {-7, "-7.0"},
                                         {1e20, "100000000000000000000.0"},
                                         {103.5, "103.5"},
                                         {0.25, "0.25"},
                                         {1e-7, "1e-07"},
                                         {kInf, "+Inf"},
                                         {-kInf, "-Inf"},
                                         {kNaN, "NaN"}}) {
    EXPECT_EQ(formatFloat(c.v), c.want) << c.want;
  }
}

TEST(Metrics, ConcurrentUpdatesLoseNothing) {
  Registry r;
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r, t] {
      // Every thread registers and creates the same series at once.
      Counter& c = r.RegisterCounter("c", "1", "c");
      Gauge& g = r.RegisterGauge("g", "1", "g");
      Histogram& h = r.RegisterHistogram("h", "ms", "h", {1, 10});
      for (int i = 0; i < kPerThread; ++i) {
        c.Inc({{"k", "v"}});
        g.Inc({{"k", "v"}});
        g.Dec({{"k", std::to_string(t)}});
        h.Observe({{"k", "v"}}, i % 20);
        if (i % 500 == 0) (void)r.PrometheusExport();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(r.RegisterCounter("c", "", "").Value({{"k", "v"}}), uint64_t{kThreads * kPerThread});
  EXPECT_EQ(r.RegisterGauge("g", "", "").Value({{"k", "v"}}), kThreads * kPerThread);
  EXPECT_EQ(r.RegisterGauge("g", "", "").Value({{"k", "3"}}), -kPerThread);
  EXPECT_EQ(r.RegisterHistogram("h", "", "", {}).Snapshot({{"k", "v"}}).Count,
            uint64_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace velk::observability
