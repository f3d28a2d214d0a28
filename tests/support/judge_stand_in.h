#pragma once

// The judge MCP server's stand-in (tests/support/drav_judge_stand_in.mjs)
// and its client (drav_judge_client.mjs) run on node with the official MCP
// SDK that scripts/install-peers puts into tools/conformance/node_modules.

#include <string>

#include "tests/support/test_dependencies.h"

namespace drav::testing_support {

// Why the stand-in cannot run here; empty when it can.
inline std::string JudgeStandInMissing() { return MissingConformancePackage("@modelcontextprotocol/sdk"); }

}  // namespace drav::testing_support
