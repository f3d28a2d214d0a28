#pragma once

// The environment of an OpenCode child. Every child runs pure (no plug-ins
// of the user's). An unattended reviewer is confined: an isolated home and
// configuration directories (the empty ones of its reviewer directory), no
// global or project configuration, and a permission table that denies all
// but reading and its own servers; it keeps the user's models, providers,
// cloud sign-ins and data. The user's configuration and the linked
// credentials may hold keys: they travel in the child's environment and its
// links only, never in a log line or a file of the reviewer directory.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "core/json/values.h"
#include "daemon/acp/acp_vendor_descriptors.h"
#include "daemon/runtimes/reviewer_homes.h"
#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

class OpenCodeLaunchEnvironment {
 public:
  // OPENCODE_PURE=1.
  static void Apply(EnvironmentMap& environment);
  // The user's model and providers as OpenCode would read them with this
  // environment (its HOME, else `default_home`); computed before the
  // reviewer's directories change anything. A configuration that cannot be
  // read is refused with its text.
  static Result<json::JsonObject> UserConfig(const EnvironmentMap& environment, std::string_view default_home);
  // The reviewer's confinement, in order: the user's data, state and cache
  // homes pinned to the real ones, OPENCODE_CONFIG removed, the user's
  // configuration as OPENCODE_CONFIG_CONTENT (removed when it is empty), the
  // cloud sign-ins linked into the isolated home, the isolated homes, the
  // switches that keep project and foreign configuration out, and
  // OPENCODE_PERMISSION. Refuses a server name the table cannot hold.
  static Result<void> ApplyReviewer(EnvironmentMap& environment, const OpenCodeReviewerDirs& dirs,
                                    const json::JsonObject& user_config, const std::vector<AcpMcpServerSpec>& servers,
                                    std::string_view user_home);
  // The servers, each with HOME = `user_home` added last: the reviewer's own
  // home is the isolated one, the servers it starts see the user's.
  // Apply on every child, then ApplyReviewer on a reviewer's, which needs
  // its directories and the user's configuration in `inputs`.
  static Result<void> ApplyForLaunch(EnvironmentMap& environment, const AcpVendorEnvironmentInputs& inputs);
  static std::vector<AcpMcpServerSpec> WithUserHome(const std::vector<AcpMcpServerSpec>& servers,
                                                    std::string_view user_home);
};

}  // namespace drav
