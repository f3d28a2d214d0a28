#pragma once

// The environment and executable of a pseudo-terminal child: our own
// environment with the variables no agent program may inherit taken out, and
// the program looked up without ever landing in a relative directory.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace drav {

struct PtyEnvScrub {
  // Set by a vendor's program for its own children; an agent we start is no
  // such child.
  static constexpr std::array<std::string_view, 7> kInheritedVendorVariables{
      "CLAUDECODE",         "CLAUDE_CODE_ENTRYPOINT", "ANTHROPIC_API_KEY",
      "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_SESSION_ID", "CLAUDE_ENV_FILE",
      "ANTHROPIC_API_KEY_CLAUDE_CODE_BACKUP"};
  // A session id inherited from the harness that started us.
  static constexpr std::array<std::string_view, 3> kInheritedHarnessSessions{"CLAUDE_CODE_SESSION_ID",
                                                                             "DRAV_SESSION_ID", "CODEX_THREAD_ID"};
  // Our own markers for an agent; the launcher sets them afresh.
  static constexpr std::array<std::string_view, 6> kAgentMarkerVariables{
      "DRAV_AGENT_ID", "DRAV_RENDERED_AGENT", "DRAV_DAEMON_URL", "DRAV_SESSION_KIND", "DRAV_FLOW_ROLE",
      "DRAV_DAEMON_AGENT_ID"};
  // The service manager's view of us.
  static constexpr std::array<std::string_view, 4> kSupervisorVariables{"DRAV_DAEMON_SUPERVISED", "XPC_SERVICE_NAME",
                                                                        "INVOCATION_ID", "SYSTEMD_EXEC_PID"};
  // Carried from the previous daemon to this one at start-up only.
  static constexpr std::array<std::string_view, 3> kBootCarriers{"DRAV_CONSENT_SEED_DEFAULT",
                                                                 "DRAV_EXPECT_SERVER_URL", "DRAV_BOOT_ATTEMPT"};
};

using PtyEnvironment = std::map<std::string, std::string>;

// Our environment with TERM, LANG, COLUMNS and LINES set, the scrubbed names
// and `removals` taken out, then `overrides` set: they win over everything.
PtyEnvironment BuildChildEnv(const PtyEnvironment& overrides, const std::vector<std::string>& removals, uint16_t cols,
                             uint16_t rows);
// Same, from a given starting environment.
PtyEnvironment BuildChildEnvFrom(PtyEnvironment inherited, const PtyEnvironment& overrides,
                                 const std::vector<std::string>& removals, uint16_t cols, uint16_t rows);
// "NAME=value" entries in the map's order.
std::vector<std::string> ToEnvpArray(const PtyEnvironment& environment);

// An absolute path stays; a path with a slash is resolved against `cwd`
// (whether or not it exists); a bare name is looked up on PATH (from
// `environment`, else ours) in its absolute entries only, for a regular
// executable file. Empty and relative entries would resolve against the
// agent's working directory, perhaps an untrusted checkout, so they are
// skipped. "not_found": "'<file>' not found on PATH".
Result<std::string> ResolveExecutableAbsolutePath(const std::string& file, const std::string& cwd,
                                                  const PtyEnvironment& environment);

}  // namespace drav
