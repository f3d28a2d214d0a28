#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "core/base/error.h"

namespace drav {

// The sources of a daemon name besides the command line and the profile.
// Passed in, so that the caller decides where they come from.
struct DaemonNameEnvironment {
  std::optional<std::string> daemon_name;  // DRAV_DAEMON_NAME
  std::optional<std::string> login_name;   // the effective user's login name
  std::optional<std::string> host_name;

  static DaemonNameEnvironment FromProcess();
};

// Chooses the daemon's name: the value after the first "--name" argument,
// else DRAV_DAEMON_NAME, else the profile's daemon name, else the login name,
// else the host name (both lower-cased), else "daemon". The name is returned
// as given; only file names use its sanitised form.
class DaemonNameResolver {
 public:
  // Fails (kInvalid) only for a "--name" whose next argument is missing,
  // empty or begins with "-". A joined "--name=x" is not recognised.
  static Result<std::string> Resolve(std::span<const std::string> arguments,
                                     std::string_view profile_daemon_name,
                                     const DaemonNameEnvironment& environment);
};

}  // namespace drav
