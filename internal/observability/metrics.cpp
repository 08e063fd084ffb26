#include "internal/observability/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velk::observability {
namespace {

// Label values may hold anything; the exposition format needs these three escaped.
void appendEscaped(std::string& out, std::string_view v, bool quote) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string exportedName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

template <typename Map>
void writeValueSeries(std::string& out, const std::string& name, const Map& series) {
  for (const auto& [key, value] : series) WriteSample(out, name, key, std::to_string(value));
}

void writeHistogramSeries(std::string& out, const std::string& name,
                          const std::map<std::string, HistogramSnapshot>& series) {
  auto it = std::back_inserter(out);
  for (const auto& [key, s] : series) {
    const std::string sep = key.empty() ? "" : key + ",";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < s.Buckets.size(); ++i) {
      cumulative += s.BucketCounts[i];
      fmt::format_to(it, "{}_bucket{{{}le=\"{}\"}} {}\n", name, sep, formatG(s.Buckets[i]),
                     cumulative);
    }
    fmt::format_to(it, "{}_bucket{{{}le=\"+Inf\"}} {}\n", name, sep, s.Count);
    WriteSample(out, name + "_sum", key, formatFloat(s.Sum));
    WriteSample(out, name + "_count", key, std::to_string(s.Count));
  }
}

}  // namespace

std::string String(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
    case MetricType::GaugeLike:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
  }
  return "unknown";
}

void WriteFamilyHeader(std::string& out, std::string_view name, std::string_view help,
                       std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  appendEscaped(out, help, /*quote=*/false);  // HELP escapes only backslash and line feed
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void WriteSample(std::string& out, std::string_view name, std::string_view key,
                 std::string_view value) {
  out += name;
  if (!key.empty()) {
    out += '{';
    out += key;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

std::string labelsToKey(const Labels& labels) {
  std::string key;
  for (const auto& [name, value] : labels) {  // std::map: names ascending by byte
    if (!key.empty()) key += ',';
    key += name;
    key += "=\"";
    appendEscaped(key, value, /*quote=*/true);
    key += '"';
  }
  return key;
}

std::string formatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));  // "-1.2345e+06"
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t epos = s.find('e');
  const int exp = std::atoi(std::string(s.substr(epos + 1)).c_str());
  std::string digits;
  for (char c : s.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    fmt::format_to(std::back_inserter(out), "e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    const auto int_len = static_cast<size_t>(exp + 1);
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return out;
}

std::string formatFloat(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::trunc(v)) return fmt::format("{:.1f}", v);
  return formatG(v);
}

// ---- Counter --------------------------------------------------------------------------------

void Counter::Add(const Labels& labels, uint64_t amount) {
  std::string key = labelsToKey(labels);
  {
    std::shared_lock lock(mu_);
    auto it = values_.find(key);
    if (it != values_.end()) {
      it->second.fetch_add(amount, std::memory_order_relaxed);
      return;
    }
  }
  std::unique_lock lock(mu_);
  auto [it, inserted] = values_.try_emplace(std::move(key), amount);
  if (!inserted) it->second.fetch_add(amount, std::memory_order_relaxed);
}

void Counter::Inc(const Labels& labels) { Add(labels, 1); }

std::atomic<uint64_t>& Counter::Cell(const Labels& labels) {
  std::string key = labelsToKey(labels);
  {
    std::shared_lock lock(mu_);
    auto it = values_.find(key);
    if (it != values_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  return values_.try_emplace(std::move(key), 0).first->second;
}

uint64_t Counter::Value(const Labels& labels) const {
  const std::string key = labelsToKey(labels);
  std::shared_lock lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second.load(std::memory_order_relaxed);
}

std::map<std::string, uint64_t> Counter::snapshot() const {
  std::shared_lock lock(mu_);
  std::map<std::string, uint64_t> out;
  for (const auto& [k, v] : values_) out.emplace(k, v.load(std::memory_order_relaxed));
  return out;
}

// ---- Gauge ----------------------------------------------------------------------------------

void Gauge::apply(const Labels& labels, Op op, int64_t v) {
  auto change = [op, v](std::atomic<int64_t>& a) {
    if (op == Op::Set) {
      a.store(v, std::memory_order_relaxed);
    } else {
      a.fetch_add(v, std::memory_order_relaxed);
    }
  };
  std::string key = labelsToKey(labels);
  {
    std::shared_lock lock(mu_);
    auto it = values_.find(key);
    if (it != values_.end()) {
      change(it->second);
      return;
    }
  }
  std::unique_lock lock(mu_);
  auto [it, inserted] = values_.try_emplace(std::move(key), v);
  if (!inserted) change(it->second);
}

void Gauge::Set(const Labels& labels, int64_t value) { apply(labels, Op::Set, value); }
void Gauge::Inc(const Labels& labels) { apply(labels, Op::Add, 1); }
void Gauge::Dec(const Labels& labels) { apply(labels, Op::Add, -1); }

int64_t Gauge::Value(const Labels& labels) const {
  const std::string key = labelsToKey(labels);
  std::shared_lock lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second.load(std::memory_order_relaxed);
}

std::map<std::string, int64_t> Gauge::snapshot() const {
  std::shared_lock lock(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [k, v] : values_) out.emplace(k, v.load(std::memory_order_relaxed));
  return out;
}

// ---- Histogram ------------------------------------------------------------------------------

Histogram::Histogram(std::vector<double> buckets) : buckets_(std::move(buckets)) {
  std::sort(buckets_.begin(), buckets_.end());
}

Histogram::Series& Histogram::Find(const Labels& labels) {
  std::string key = labelsToKey(labels);
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  if (it == series_.end()) {
    it = series_.emplace(std::move(key), Series{}).first;
    it->second.bucketCounts.assign(buckets_.size(), 0);
  }
  return it->second;
}

void Histogram::Observe(const Labels& labels, double value) { Observe(Find(labels), value); }

void Histogram::Observe(Series& d, double value) {
  std::lock_guard lock(mu_);
  d.sum += value;
  d.count++;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (buckets_[i] >= value) {
      d.bucketCounts[i]++;
      break;
    }
  }
}

HistogramSnapshot Histogram::Snapshot(const Labels& labels) const {
  const std::string key = labelsToKey(labels);
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  if (it == series_.end()) return {};
  return HistogramSnapshot{buckets_, it->second.bucketCounts, it->second.sum, it->second.count};
}

std::map<std::string, HistogramSnapshot> Histogram::snapshot() const {
  std::lock_guard lock(mu_);
  std::map<std::string, HistogramSnapshot> out;
  for (const auto& [k, d] : series_) {
    out.emplace(k, HistogramSnapshot{buckets_, d.bucketCounts, d.sum, d.count});
  }
  return out;
}

// ---- Registry -------------------------------------------------------------------------------

Counter& Registry::RegisterCounter(std::string_view name, std::string_view unit,
                                   std::string_view help, std::vector<std::string> labels) {
  std::unique_lock lock(mu_);
  auto it = counters_.find(name);
  if (it != counters_.end()) return *it->second;
  std::string n(name);
  Counter& c = *counters_.emplace(n, std::make_unique<Counter>()).first->second;
  descs_[n] =
      MetricDesc{n, MetricType::Counter, std::string(unit), std::string(help), std::move(labels)};
  return c;
}

Gauge& Registry::RegisterGauge(std::string_view name, std::string_view unit, std::string_view help,
                               std::vector<std::string> labels) {
  std::unique_lock lock(mu_);
  auto it = gauges_.find(name);
  if (it != gauges_.end()) return *it->second;
  std::string n(name);
  Gauge& g = *gauges_.emplace(n, std::make_unique<Gauge>()).first->second;
  descs_[n] =
      MetricDesc{n, MetricType::Gauge, std::string(unit), std::string(help), std::move(labels)};
  return g;
}

Histogram& Registry::RegisterHistogram(std::string_view name, std::string_view unit,
                                       std::string_view help, std::vector<double> buckets,
                                       std::vector<std::string> labels) {
  std::unique_lock lock(mu_);
  auto it = histos_.find(name);
  if (it != histos_.end()) return *it->second;
  std::string n(name);
  Histogram& h = *histos_.emplace(n, std::make_unique<Histogram>(std::move(buckets))).first->second;
  descs_[n] =
      MetricDesc{n, MetricType::Histogram, std::string(unit), std::string(help), std::move(labels)};
  return h;
}

std::string Registry::PrometheusExport() const {
  std::shared_lock lock(mu_);
  std::string out;
  for (const auto& [name, desc] : descs_) {  // names ascending by byte
    const std::string ename = exportedName(name);
    switch (desc.Type) {
      case MetricType::Counter: {
        auto it = counters_.find(name);
        if (it == counters_.end()) break;
        auto series = it->second->snapshot();
        WriteFamilyHeader(out, ename, desc.Help, "counter");
        writeValueSeries(out, ename, series);
        break;
      }
      case MetricType::Gauge:
      case MetricType::GaugeLike: {
        auto it = gauges_.find(name);
        if (it == gauges_.end()) break;
        auto series = it->second->snapshot();
        WriteFamilyHeader(out, ename, desc.Help, "gauge");
        writeValueSeries(out, ename, series);
        break;
      }
      case MetricType::Histogram: {
        auto it = histos_.find(name);
        if (it == histos_.end()) break;
        auto series = it->second->snapshot();
        WriteFamilyHeader(out, ename, desc.Help, "histogram");
        writeHistogramSeries(out, ename, series);
        break;
      }
    }
  }
  return out;
}

}  // namespace velk::observability
