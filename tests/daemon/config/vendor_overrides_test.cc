/*
 * Tests how environment variables override vendor programs and models, and the warning for Codex
 * variables that no longer count. A slot gives read and write access to one setting in
 * DaemonConfig, and BindVendorOverrides asks a lookup for the variable names of each vendor it is
 * given. The lookups here are lambdas, so the process environment plays no part.
 */
#include "daemon/config/vendor_overrides.h"

#include <map>

#include <gtest/gtest.h>

#include "daemon/config/daemon_config.h"
#include "daemon/vendors/codex/legacy_codex_environment.h"

namespace drav {
namespace {

TEST(VendorOverridesTest, SlotsReadAndWriteTheLiveSetting) {
  DaemonConfig config;
  // The slot refers to the setting inside config instead of holding a copy, so the write below
  // shows up in config.programs.
  const ConfigSlot grok = PathSlot(config, HarnessId::kGrok);
  EXPECT_EQ(grok.Read(), "grok");
  grok.Write("/opt/grok");
  EXPECT_EQ(config.programs.grok_path, "/opt/grok");
  // A vendor without a model setting has no slot, which callers must check before they use it.
  EXPECT_FALSE(ModelSlot(config, HarnessId::kGrok).has_value());
  EXPECT_EQ(ModelSlot(config, HarnessId::kCursor)->Read(), "claude-sonnet-4-5");
  // A number outside the known vendors throws instead of reaching some other vendor's setting.
  EXPECT_THROW(PathSlot(config, static_cast<HarnessId>(12)), std::out_of_range);
}

TEST(VendorOverridesTest, ModelVariablesOnlyForVendorsWithAModel) {
  std::vector<std::string> asked;
  DaemonConfig config;
  const std::vector<HarnessId> all = {HarnessId::kClaude, HarnessId::kCodex,    HarnessId::kCursor,
                                      HarnessId::kCopilot, HarnessId::kGemini,   HarnessId::kKiro,
                                      HarnessId::kPi,      HarnessId::kOpenCode, HarnessId::kAntigravity,
                                      HarnessId::kMistralVibe, HarnessId::kGrok, HarnessId::kMuse};
  BindVendorOverrides(config, all, [&](std::string_view name) -> std::optional<std::string> {
    asked.emplace_back(name);
    return std::nullopt;
  });
  // Names are asked in the order of the vendor list, the path before the model. Twelve vendors
  // with six models among them make 18 names.
  const std::vector<std::string> expected = {
      "DRAV_CLAUDE_PATH",      "DRAV_CODEX_PATH",        "DRAV_CURSOR_PATH",   "DRAV_CURSOR_MODEL",
      "DRAV_COPILOT_PATH",     "DRAV_GEMINI_PATH",       "DRAV_KIRO_PATH",     "DRAV_KIRO_MODEL",
      "DRAV_PI_PATH",          "DRAV_PI_MODEL",          "DRAV_OPENCODE_PATH", "DRAV_OPENCODE_MODEL",
      "DRAV_ANTIGRAVITY_PATH", "DRAV_ANTIGRAVITY_MODEL", "DRAV_MISTRAL_VIBE_PATH", "DRAV_GROK_PATH",
      "DRAV_MUSE_PATH",        "DRAV_MUSE_MODEL"};
  EXPECT_EQ(asked, expected);
}

TEST(LegacyCodexEnvironmentTest, NamesOnlyVariablesWithAValue) {
  // A variable that is set but empty is treated like one that is absent, so the second case gives
  // no warning.
  const std::pair<std::map<std::string, std::string>, std::optional<std::string>> cases[] = {
      {{}, std::nullopt},
      {{{"DRAV_CODEX_TRANSPORT", ""}, {"DRAV_CODEX_APPSERVER_INTERACTIVE", ""}}, std::nullopt},
      {{{"DRAV_CODEX_APPSERVER_INTERACTIVE", "1"}},
       "Warning: ignoring DRAV_CODEX_APPSERVER_INTERACTIVE; the Codex transport is now chosen with `drav "
       "experimental enable codex-app-server`"},
  };
  for (const auto& [env, expected] : cases) {
    EXPECT_EQ(LegacyCodexEnvironment::Warning([&](std::string_view name) -> std::optional<std::string> {
                auto it = env.find(std::string(name));
                // Absent and empty stay distinct here, so the warning code itself has to treat
                // them alike.
                if (it == env.end()) return std::nullopt;
                return it->second;
              }),
              expected);
  }
}

}  // namespace
}  // namespace drav
