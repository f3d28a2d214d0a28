#pragma once

// The user's cloud sign-ins (~/.aws, ~/.config/gcloud) made visible in a
// private OpenCode home by symbolic links, so that a run with its own home
// still reaches the providers the user signed in to.

#include <string>

#include "core/harness/headless_cli_run.h"

namespace drav {

struct OpenCodeHomeCredentials {
  // For each directory present under `user_home`: its parent made under
  // `run_home` and a link at the same relative path to it. A failure is
  // logged and the next directory tried.
  static void Apply(const std::string& user_home, const std::string& run_home, const HeadlessLog& log);
};

}  // namespace drav
