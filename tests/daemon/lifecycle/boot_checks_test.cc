#include "daemon/lifecycle/boot_checks.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/manual_clock.h"

namespace drav {
namespace {

// The refusals that need a consent store; the rest are covered through the
// binary.
TEST(BootChecksTest, ConsentSeedOutcomes) {
  const auto root = std::filesystem::temp_directory_path() / ("drav-boot-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const DaemonStore store(root.string());
  PrepareStateDirectory(store.StateDirectory("box"));
  testing_support::ManualClock clock;
  struct Case {
    const char* label;
    ConsentSeeder seeder;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"seeded", [](const std::string&, const std::string&) { return std::optional<std::string>(); }, std::nullopt},
      {"refused", [](const std::string&, const std::string&) { return std::optional<std::string>("consent_seed_invalid"); },
       "consent_seed_invalid"},
      {"thrown",
       [](const std::string&, const std::string&) -> std::optional<std::string> {
         throw std::runtime_error("read-only file system");
       },
       "consent_seed_unwritable"},
  };
  for (const auto& c : cases) {
    BootCheckInputs inputs{store, "box", "https://srv.example", std::nullopt, "prompt", "id", "attempt-1"};
    EXPECT_EQ(RunBootChecks(inputs, c.seeder, clock), c.refusal) << c.label;
    EXPECT_EQ(std::filesystem::exists(store.BootRefusalPath("box")), c.refusal.has_value()) << c.label;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace drav
