// Package observability, metrics: the node's own in-process registry of labelled counters,
// gauges and histograms, and their Prometheus text export.
//
// The registry owns every metric object it creates; the references it hands out stay valid for
// the registry's life, and nothing is ever removed. Every class here is safe for concurrent use:
// any thread may register, update and export at any time. Once a series exists, updating it
// takes only a shared lock and one atomic operation (counters, gauges) or one short mutex hold
// (histograms). A caller that updates one series on every request can hold on to its cell
// (Counter::Cell, Histogram::Find) and skip building the series key each time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velk::observability {

// Label name -> label value. The empty map is the unlabelled series.
using Labels = std::map<std::string, std::string>;

// 3 is a further kind that behaves exactly like a gauge; no registration creates it.
enum class MetricType : int { Counter = 0, Gauge = 1, Histogram = 2, GaugeLike = 3 };

// "counter", "gauge" (kinds 1 and 3), "histogram", or "unknown" for any other value.
std::string String(MetricType t);

struct MetricDesc {
  std::string Name;  // dotted, e.g. "velk.api.requests.total"
  MetricType Type = MetricType::Counter;
  std::string Unit;  // e.g. "1", "ms"
  std::string Help;
  std::vector<std::string> Labels;  // declared label names; recorded, not enforced
};

class Counter {
 public:
  void Add(const Labels& labels, uint64_t amount);
  void Inc(const Labels& labels = {});
  // 0 for a series that does not exist.
  uint64_t Value(const Labels& labels = {}) const;
  // The value of one series, created at 0 when absent; it stays valid for the counter's life
  // (series are never removed). Adding to it is the same as Add with these labels.
  std::atomic<uint64_t>& Cell(const Labels& labels);

  // Series key -> value, taken under the lock.
  std::map<std::string, uint64_t> snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::atomic<uint64_t>> values_;
};

class Gauge {
 public:
  void Set(const Labels& labels, int64_t value);
  void Inc(const Labels& labels = {});
  void Dec(const Labels& labels = {});
  // 0 for a series that does not exist.
  int64_t Value(const Labels& labels = {}) const;

  std::map<std::string, int64_t> snapshot() const;

 private:
  enum class Op { Set, Add };
  void apply(const Labels& labels, Op op, int64_t v);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::atomic<int64_t>> values_;
};

struct HistogramSnapshot {
  std::vector<double> Buckets;         // upper bounds, ascending
  std::vector<uint64_t> BucketCounts;  // per bucket, not cumulative
  double Sum = 0;
  uint64_t Count = 0;
};

class Histogram {
 public:
  struct Series;  // the observations of one label set

  explicit Histogram(std::vector<double> buckets);  // sorted here; duplicates stay

  // A value above every bound, or NaN, counts only in Count and Sum.
  void Observe(const Labels& labels, double value);
  // One series, created without observations when absent; valid for the histogram's life.
  Series& Find(const Labels& labels);
  // The same as Observe with the labels that found s.
  void Observe(Series& s, double value);
  // An empty snapshot (no bounds) for a series that does not exist.
  HistogramSnapshot Snapshot(const Labels& labels = {}) const;

  std::map<std::string, HistogramSnapshot> snapshot() const;

 private:
  mutable std::mutex mu_;  // guards every series' data
  std::vector<double> buckets_;
  std::map<std::string, Series> series_;
};

struct Histogram::Series {
  std::vector<uint64_t> bucketCounts;
  double sum = 0;
  uint64_t count = 0;
};

class Registry {
 public:
  // Returns the metric of that name, creating it on first use. A second registration of a name
  // returns the first object unchanged (unit, help, labels and bounds of the later call are
  // ignored). Registering a name under another kind creates a separate object whose description
  // replaces the earlier one, so only the latest kind is exported.
  Counter& RegisterCounter(std::string_view name, std::string_view unit, std::string_view help,
                           std::vector<std::string> labels = {});
  Gauge& RegisterGauge(std::string_view name, std::string_view unit, std::string_view help,
                       std::vector<std::string> labels = {});
  Histogram& RegisterHistogram(std::string_view name, std::string_view unit, std::string_view help,
                               std::vector<double> buckets, std::vector<std::string> labels = {});

  // Every metric in the Prometheus text exposition format, names sorted, "." turned into "_".
  // Label values and help texts are escaped, so no value can break the format. Empty registry:
  // the empty text.
  std::string PrometheusExport() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters_;
  std::map<std::string, std::unique_ptr<Gauge>, std::less<>> gauges_;
  std::map<std::string, std::unique_ptr<Histogram>, std::less<>> histos_;
  std::map<std::string, MetricDesc, std::less<>> descs_;
};

// Series key of a label set: names ascending by byte, each as name="value" with the value
// escaped (backslash, double quote, line feed), joined by ",". Empty for no labels. Escaping also
// keeps the key unique per label set, so values holding quotes cannot collide with other sets.
std::string labelsToKey(const Labels& labels);

// Pieces of the text exposition format, for families that other collectors hand in, so that
// all of GET /metrics is written one way. WriteFamilyHeader appends "# HELP <name> <help>" (help
// with backslash and line feed escaped) and "# TYPE <name> <type>" lines; WriteSample appends
// "<name>{<key>} <value>", or "<name> <value>" for the empty key, key being labelsToKey's.
void WriteFamilyHeader(std::string& out, std::string_view name, std::string_view help,
                       std::string_view type);
void WriteSample(std::string& out, std::string_view name, std::string_view key,
                 std::string_view value);

// C's %g with the shortest digits that read back exactly: 0.005, 250, 1e+06, 1e-05, +Inf, NaN.
std::string formatG(double v);
// Whole values (and infinities) with one decimal ("5.0", "+Inf"); others as formatG.
std::string formatFloat(double v);

}  // namespace velk::observability
