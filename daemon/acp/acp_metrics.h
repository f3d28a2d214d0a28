#pragma once

// Process-wide counters about the ACP agents, for operators: by counter name
// and one optional tag. Safe from any thread; nothing exports them yet.

#include <cstdint>
#include <string>
#include <string_view>

namespace drav {

class AcpMetrics {
 public:
  static constexpr std::string_view kMeterName = "Brindaval.Cli.Daemon.Acp";
  static constexpr std::string_view kLaunches = "acp.launches";
  static constexpr std::string_view kSessionsStarted = "acp.sessions_started";
  static constexpr std::string_view kSessionsLoaded = "acp.sessions_loaded";
  static constexpr std::string_view kBlockingRequests = "acp.blocking_requests";
  static constexpr std::string_view kFailures = "acp.failures";
  static constexpr std::string_view kReconnects = "acp.reconnects";
  static constexpr std::string_view kElicitationUnrenderable = "acp.elicitation_unrenderable";

  // The untagged counters.
  static void RecordLaunch() { Add(kLaunches, {}, {}); }
  static void RecordSessionStarted() { Add(kSessionsStarted, {}, {}); }
  static void RecordSessionLoaded() { Add(kSessionsLoaded, {}, {}); }
  // "resumed", "stopped" or "exhausted".
  static void RecordReconnect(std::string_view outcome) { Add(kReconnects, "outcome", outcome); }
  // "permission" or "elicitation".
  static void RecordBlockingRequest(std::string_view kind) { Add(kBlockingRequests, "kind", kind); }
  static void RecordFailure(std::string_view stage) { Add(kFailures, "stage", stage); }
  static void RecordElicitationUnrenderable(std::string_view reason) {
    Add(kElicitationUnrenderable, "reason", reason);
  }

  // The count of `counter` with the tag `key`=`value` (empty key: untagged).
  static uint64_t Read(std::string_view counter, std::string_view key = {}, std::string_view value = {});

 private:
  static void Add(std::string_view counter, std::string_view key, std::string_view value);
};

}  // namespace drav
