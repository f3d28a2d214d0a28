#pragma once

// `boot-refusal.json` in a daemon's state directory: why the daemon refused to
// start after taking its lock, for the command-line tool that launched it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/async/clock.h"
#include "core/store/daemon_store.h"

namespace drav {

struct BootRefusalRecord {
  static constexpr int32_t kSchema = 1;

  int32_t schema = kSchema;
  std::string daemon_name;  // as resolved, not sanitised
  std::string token;        // the refusal code, such as "consent_seed_invalid"
  std::optional<std::string> expectation;  // the server URL the launching tool expected
  std::optional<std::string> resolved;     // the server URL the daemon resolved
  int32_t pid = 0;
  std::optional<std::string> instance_id;
  std::optional<std::string> attempt_id;
  json::DateTimeOffset timestamp;  // UTC

  bool operator==(const BootRefusalRecord&) const = default;
  static constexpr auto kJson = json::Record(
      "BootRefusalRecord", json::Member("schema", &BootRefusalRecord::schema),
      json::Member("daemon_name", &BootRefusalRecord::daemon_name).Required(),
      json::Member("token", &BootRefusalRecord::token).Required(),
      json::Member("expectation", &BootRefusalRecord::expectation),
      json::Member("resolved", &BootRefusalRecord::resolved), json::Member("pid", &BootRefusalRecord::pid),
      json::Member("instance_id", &BootRefusalRecord::instance_id),
      json::Member("attempt_id", &BootRefusalRecord::attempt_id),
      json::Member("timestamp", &BootRefusalRecord::timestamp));
};

// Writes and deletes the marker. Neither ever fails: a refusal goes on
// without a marker when the state directory cannot take one.
struct BootRefusalMarker {
  static void TryWrite(const DaemonStore& store, std::string_view daemon_name, std::string_view token,
                       std::optional<std::string> expectation, std::optional<std::string> resolved,
                       std::optional<std::string> instance_id, std::optional<std::string> attempt_id,
                       const Clock& clock = SystemClock());
  static void TryDelete(const DaemonStore& store, std::string_view daemon_name);
};

}  // namespace drav
