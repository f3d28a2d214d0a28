#pragma once

// The daemon's entry: turns the arguments, the environment and the active
// profile into a validated DaemonConfig, then hands over to the lifecycle
// (lock, boot checks, services, teardown).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/profile.h"
#include "core/logging/log.h"
#include "daemon/config/daemon_config.h"
#include "daemon/config/vendor_overrides.h"
#include "daemon/host/prepared_start.h"

namespace drav {

using EnvironmentRemove = std::function<void(std::string_view name)>;

// What the command-line tool hands to a daemon it starts, in this order.
inline constexpr std::array<std::string_view, 3> kBootCarriers{"DRAV_CONSENT_SEED_DEFAULT", "DRAV_EXPECT_SERVER_URL",
                                                               "DRAV_BOOT_ATTEMPT"};

// True when `args` is exactly {"--version"}; then writes
// "drav-daemon <version>\n" to `out`. Anything else writes nothing.
bool TryHandleVersionFlag(std::span<const std::string_view> args, std::ostream& out);
// What the command line holds besides the options' values, read before
// anything else. An option that takes a value takes the argument after it.
struct CommandLineWords {
  // --help or -h: the daemon prints its options and exits.
  bool help = false;
  // The first word that is neither an option nor an option's value (a
  // sub-command such as "mcp"): the daemon has none, and one started so (by
  // a client that took it for the command-line tool) must not come up as a
  // second daemon.
  std::optional<std::string_view> word;
  // Options the daemon does not know, ignored with a warning.
  std::vector<std::string_view> unknown_options;
  // --log-file with a value.
  bool log_file = false;
};
CommandLineWords ScanCommandLine(std::span<const std::string_view> args);
// The options, one a line, as --help prints them.
std::string DaemonUsage();
// The one line naming the options the daemon takes, for `word`.
std::string CommandWordRefusal(std::string_view word);
// The exit code of that refusal (EX_USAGE).
inline constexpr int kUsageExitCode = 64;

// The version stamped into the executable by the build, computed once.
const std::string& ResolveDaemonVersion();

// Reads the boot carriers and AGY_ADC_AUTH into `config` and removes each
// through `remove`, so no child inherits them.
void CaptureBootCarriers(DaemonConfig& config, const EnvironmentLookup& read, const EnvironmentRemove& remove);

// Trimmed, any case: "trace"/"trce", "debug"/"dbug", "information"/"info",
// "warning"/"warn", "error"/"fail", "critical"/"crit", "none".
std::optional<LogLevel> ParseLogLevel(std::optional<std::string_view> text);
// True only for "1" or "true" (trimmed, any case).
bool ParseOptInFlag(std::optional<std::string_view> text);
// False only for "0" or "false" (trimmed, any case); no text is true.
bool ParseAcpReconnectFlag(std::optional<std::string_view> text);
// A 32-bit integer with optional surrounding white space and sign.
std::optional<int32_t> ParseInt32(std::string_view text);
// The profile's max_agents applies unless --max-agents was given.
void ApplyProfileCapacity(DaemonConfig& config, const std::optional<DaemonSettings>& daemon_section,
                          bool agent_limit_given);

// Start-up up to the lock: an exit code when the process should end here,
// otherwise the validated configuration. Writes its messages to standard
// error. Changes the process environment, so it runs before any other
// thread exists.
std::variant<int, PreparedStart> Prepare(std::span<const std::string_view> args);

// Runs the daemon and returns the process exit code.
int Run(std::span<const std::string_view> args);

}  // namespace drav
