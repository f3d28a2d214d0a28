// Mistral Vibe's model probe against a real ACP agent process
// (tests/support/acp_runtime_agent.py behind a program of the test's own),
// its kept catalog and input key in real files, and its back-off on the
// manual clock.

#include "daemon/vendors/mistral_vibe/mistral_vibe_model_probe.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "daemon/headless/last_write_ticks.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/build_paths.h"
#include "tests/support/captured_log.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/model_listing_doubles.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AwaitInTest;
using testing_support::WaitUntil;

class MistralVibeModelProbeTest : public testing_support::ScratchDirTest {
 protected:
  // A `vibe-acp` that is the test agent with `options`, logging what it is
  // sent.
  std::string Agent(const std::string& options) const {
    const fs::path program = root_ / "bin" / "vibe-acp";
    testing_support::WriteVendorFile(program,
                                     "#!/bin/sh\nexec '" + testing_support::PythonInterpreter() + "' '" +
                                         DRAV_SOURCE_DIR + "/tests/support/acp_runtime_agent.py' --log '" + Sent() +
                                         "' " + options + "\n",
                                     true);
    return program.string();
  }
  std::string Sent() const { return (root_ / "sent.log").string(); }
  // How many times the agent was sent `method`.
  int SentCount(const std::string& method) const {
    std::ifstream in(Sent());
    int count = 0;
    for (std::string line; std::getline(in, line);)
      count += line.find("\"method\":\"" + method + "\"") != std::string::npos;
    return count;
  }
  std::string ProbeDirectory() const { return (root_ / "state" / "model-probe" / "mistral-vibe").string(); }

  std::unique_ptr<MistralVibeModelProbe> Make(const Clock& clock = SystemClock()) {
    return std::make_unique<MistralVibeModelProbe>(
        io_.get_executor(), MistralVibePaths((root_ / "home").string(), std::nullopt), ProbeDirectory(), clock,
        Logger("drav.Test.MistralVibe"), follow_ups_);
  }
  std::optional<ModelCatalog> Ask(MistralVibeModelProbe& probe, const std::string& program) {
    std::optional<std::optional<ModelCatalog>> answer = AwaitInTest(io_, probe.ProbeAsync(program, CancelToken()));
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(std::nullopt);
  }
  int FollowUps() { return follow_ups_.asked["mistral-vibe"]; }

  boost::asio::io_context io_;
  testing_support::CountedModelProbeFollowUps follow_ups_;
};

// The first question finds no catalog: it answers none and probes in the
// background, in the probe's own working directory. Questions while that
// runs start nothing more; its end keeps the models and the input key
// (0600) and asks once for the catalogs to be read again, and the next
// question is answered from the kept catalog without a probe.
TEST_F(MistralVibeModelProbeTest, TheFirstAnswerIsKeptWithItsInputsAndServesTheNextQuestion) {
  testing_support::CapturedLog log;
  const std::string program = Agent("--current-model devstral-2");
  std::unique_ptr<MistralVibeModelProbe> probe = Make();
  EXPECT_EQ(Ask(*probe, program), std::nullopt);
  EXPECT_TRUE(probe->Probing());
  EXPECT_EQ(Ask(*probe, program), std::nullopt);
  EXPECT_EQ(Ask(*probe, program), std::nullopt);
  ASSERT_TRUE(WaitUntil(io_, [&] { return !probe->Probing(); }));
  EXPECT_EQ(FollowUps(), 1);
  EXPECT_EQ(SentCount("initialize"), 1);
  EXPECT_NE(testing_support::ReadText(Sent()).find("\"cwd\":\"" + ProbeDirectory() + "/cwd\""), std::string::npos)
      << testing_support::ReadText(Sent());
  EXPECT_TRUE(log.Contains("Mistral Vibe model probe: 1 models kept for the model catalog"));

  const std::string key = testing_support::ReadText(probe->KeyPath());
  EXPECT_EQ(key, MistralVibeModelProbe::InputKey(program, probe->FingerprintPaths()));
  EXPECT_EQ(std::count(key.begin(), key.end(), '\n'), 5);
  EXPECT_EQ(testing_support::ModeBits(probe->KeyPath()), 0600u);

  EXPECT_EQ(Ask(*probe, program), (ModelCatalog{VendorModelOption{"devstral-2", "devstral-2"}}));
  EXPECT_FALSE(probe->Probing());
  EXPECT_EQ(FollowUps(), 1);
}

// A touched config.toml is a new input: the kept catalog is answered and a
// probe runs; the same answer again writes only the new key, quietly.
TEST_F(MistralVibeModelProbeTest, ChangedInputsProbeAgainAndTheSameAnswerOnlyRenewsTheKey) {
  testing_support::CapturedLog log;
  const std::string program = Agent("--current-model devstral-2");
  std::unique_ptr<MistralVibeModelProbe> probe = Make();
  Ask(*probe, program);
  ASSERT_TRUE(WaitUntil(io_, [&] { return !probe->Probing(); }));
  const std::string first_key = testing_support::ReadText(probe->KeyPath());

  testing_support::WriteVendorFile(root_ / "home" / ".vibe" / "config.toml", "active_model = \"devstral-2\"\n");
  EXPECT_EQ(Ask(*probe, program), (ModelCatalog{VendorModelOption{"devstral-2", "devstral-2"}}));
  EXPECT_TRUE(probe->Probing());
  ASSERT_TRUE(WaitUntil(io_, [&] { return !probe->Probing(); }));
  const std::string renewed = testing_support::ReadText(probe->KeyPath());
  EXPECT_NE(renewed, first_key);
  EXPECT_EQ(renewed, MistralVibeModelProbe::InputKey(program, probe->FingerprintPaths()));
  EXPECT_EQ(SentCount("initialize"), 2);
  EXPECT_EQ(FollowUps(), 1);
  const std::vector<std::string> texts = log.Texts();
  EXPECT_EQ(std::count_if(
                texts.begin(), texts.end(),
                [](const std::string& t) { return t.find("models kept for the model catalog") != std::string::npos; }),
            1);
}

// An agent that never answers session/new fails the probe at the 60 s
// deadline; the same inputs are not probed again for ten minutes, after
// which the catalogs are read again and the next question probes.
TEST_F(MistralVibeModelProbeTest, NoAnswerWithinTheDeadlineBacksOffTenMinutesThenRetries) {
  testing_support::CapturedLog log;
  testing_support::ManualClock clock;
  const std::string program = Agent("--new silent");
  std::unique_ptr<MistralVibeModelProbe> probe = Make(clock);
  EXPECT_EQ(Ask(*probe, program), std::nullopt);
  ASSERT_TRUE(WaitUntil(io_, [&] { return SentCount("session/new") == 1; }));
  clock.Advance(MistralVibeModelProbe::kAnswerDeadline);
  ASSERT_TRUE(WaitUntil(io_, [&] { return !probe->Probing(); }));
  EXPECT_TRUE(log.Contains("Mistral Vibe model probe: no answer within 60 s; stderr: "));

  clock.Advance(MistralVibeModelProbe::kFailureBackOff - 1s);
  EXPECT_EQ(Ask(*probe, program), std::nullopt);
  EXPECT_FALSE(probe->Probing());
  EXPECT_EQ(FollowUps(), 0);
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil(io_, [&] { return FollowUps() == 1; }));
  EXPECT_EQ(Ask(*probe, program), std::nullopt);
  EXPECT_TRUE(probe->Probing());
  ASSERT_TRUE(WaitUntil(io_, [&] { return SentCount("session/new") == 2; }));
  clock.Advance(MistralVibeModelProbe::kAnswerDeadline);
  ASSERT_TRUE(WaitUntil(io_, [&] { return !probe->Probing(); }));
  EXPECT_FALSE(fs::exists(probe->KeyPath()));
}

// The key names the program by its link's target, so a new target is a new
// input; a missing file is its path and "-".
TEST_F(MistralVibeModelProbeTest, TheInputKeyFollowsTheProgramsLinkAndMarksMissingFiles) {
  const fs::path target = root_ / "opt" / "vibe-1.2" / "vibe-acp";
  testing_support::WriteVendorFile(target, "#!/bin/sh\n", true);
  fs::create_directories(root_ / "bin");
  fs::create_symlink(target, root_ / "bin" / "vibe-acp");
  const fs::path present = root_ / "config.toml";
  std::ofstream(present) << "x = 1\n";
  struct stat facts {};
  ASSERT_EQ(::stat(target.c_str(), &facts), 0);
  struct stat present_facts {};
  ASSERT_EQ(::stat(present.c_str(), &present_facts), 0);
  const std::string missing = (root_ / "model_catalog_cache.json").string();
  EXPECT_EQ(MistralVibeModelProbe::InputKey((root_ / "bin" / "vibe-acp").string(), {present.string(), missing}),
            target.string() + "|" + std::to_string(facts.st_size) + "|" + std::to_string(LastWriteTicks(facts)) + "\n" +
                present.string() + "|6|" + std::to_string(LastWriteTicks(present_facts)) + "\n" + missing + "|-\n");
}

}  // namespace
}  // namespace drav
