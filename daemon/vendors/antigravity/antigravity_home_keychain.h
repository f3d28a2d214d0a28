#pragma once

// Links the user's login keychain (<home>/Library/Keychains) into an
// isolated launch home, so that a hosted `agy` can use its own sign-in.
// A real home without one (any Linux home) links nothing and logs nothing.

#include <string_view>

#include "core/base/error.h"
#include "core/logging/log.h"

namespace drav {

struct AntigravityHomeKeychain {
  static constexpr LogMessage kLogLinkFailed{
      1564577366, LogLevel::kWarning, "",
      "Antigravity: could not link the login keychain into {Home}; agy's own sign-in is unavailable to this launch"};

  // A link that cannot be made (an entry already there, access denied) is
  // logged and the launch goes on.
  static void Apply(std::string_view real_home, std::string_view launch_home, const Logger& logger);
};

}  // namespace drav
