#pragma once

// drav-ctl against the control socket of a daemon a test started, and the
// agent's row of the status it answers.

#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_run.h"

namespace drav::testing_support {

// Runs the built drav-ctl with `socket` and then `args`.
ChildResult RunCtl(const std::string& socket, const std::vector<std::string>& args);

// Whether `drav-ctl status` shows the agent waiting for input; none when the
// status cannot be read or does not list the agent.
std::optional<bool> CtlAgentAwaitingInput(const std::string& socket, const std::string& agent_id);

}  // namespace drav::testing_support
