#pragma once

// Where a hosted `agy` child (a turn or a model listing) finds its user
// directories: all under its isolated home.

#include <string>

#include "core/base/error.h"
#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

struct AntigravityUserDirectories {
  // HOME = home, TMPDIR = <home>/tmp; the XDG base directories removed so
  // that everything falls back under HOME.
  static void RedirectUserDirectories(EnvironmentMap& environment, const std::string& home);
  // Makes the directories a launch home needs before the child starts
  // (<home>/tmp), owner-only where they are missing.
  static Result<void> CreateLaunchDirectoriesIn(const std::string& home);
};

}  // namespace drav
