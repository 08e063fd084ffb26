// What the host offers a metrics registry: a collector that returns the current samples. The
// program's registry calls it when it renders Prometheus text; the host never formats text.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace libp2p {

struct MetricSample {
  std::string Name;  // "libp2p_connections_open"
  std::string Help;
  std::string Type;  // "counter" or "gauge"
  std::vector<std::pair<std::string, std::string>> Labels;
  double Value = 0;
};
using MetricsCollector = std::function<std::vector<MetricSample>()>;
// Called once by the host with its collector; the registry keeps it for the host's lifetime.
using MetricsRegisterer = std::function<void(MetricsCollector)>;

// One log line, without a trailing newline. The host prefixes its lines with "[p2p] ".
using LogSink = std::function<void(std::string_view line)>;

}  // namespace libp2p
