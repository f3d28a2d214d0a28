#include "daemon/acp/acp_metrics.h"

#include <map>
#include <mutex>
#include <tuple>

namespace drav {

namespace {

using CounterKey = std::tuple<std::string, std::string, std::string>;

struct Counters {
  std::mutex mutex;
  std::map<CounterKey, uint64_t, std::less<>> values;
};

Counters& Instance() {
  static Counters counters;
  return counters;
}

}  // namespace

void AcpMetrics::Add(std::string_view counter, std::string_view key, std::string_view value) {
  Counters& counters = Instance();
  std::lock_guard lock(counters.mutex);
  ++counters.values[CounterKey(counter, key, value)];
}

uint64_t AcpMetrics::Read(std::string_view counter, std::string_view key, std::string_view value) {
  Counters& counters = Instance();
  std::lock_guard lock(counters.mutex);
  auto found = counters.values.find(CounterKey(counter, key, value));
  return found == counters.values.end() ? 0 : found->second;
}

}  // namespace drav
