// The reviewer extension's TypeScript, as the daemon embeds it, loaded
// through jiti (the loader Pi uses; pinned in tools/conformance, installed
// by scripts/install-peers) by drav_reviewer_extension_test.mjs: its tools
// over real files and real git repositories, and its MCP bridge to a
// stand-in server.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/embedded_resources.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/test_dependencies.h"

namespace drav {
namespace {

const std::filesystem::path kConformanceDir = std::filesystem::path(DRAV_SOURCE_DIR) / "tools" / "conformance";

TEST(PiReviewerExtensionTest, ItsToolsAndBridgeBehaveUnderJiti) {
  DRAV_NEEDS(testing_support::MissingConformancePackage("jiti"));
  testing_support::TempDir dir;
  // The text the daemon writes into a launch directory.
  const std::string module = dir / "drav-reviewer.ts";
  testing_support::WriteText(module, *EmbeddedResources::Load("drav-reviewer.ts"));
  std::map<std::string, std::string> env = testing_support::CurrentEnvironment();
  env["DRAV_REVIEWER_TS"] = module;
  env["DRAV_CONFORMANCE_DIR"] = kConformanceDir.string();
  env["TMPDIR"] = dir.path();
  const testing_support::ChildResult run = testing_support::RunChild(
      {"/usr/bin/env", "node", "--test",
       std::string(DRAV_SOURCE_DIR) + "/tests/daemon/vendors/pi/drav_reviewer_extension_test.mjs"},
      {.env = env, .timeout = std::chrono::seconds(120)});
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("# fail 0"), std::string::npos) << run.stdout_text;
}

}  // namespace
}  // namespace drav
