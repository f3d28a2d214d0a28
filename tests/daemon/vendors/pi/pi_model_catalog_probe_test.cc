/*
 * Covers the catalog probe at two levels. Parse is given single output lines and must tell an
 * answer from noise and turn its models into labelled choices. RunAsync is then driven against a
 * shell script in place of Pi, to check the arguments, the cleared working directory and the
 * result when the program exits early.
 */
#include "daemon/vendors/pi/pi_model_catalog_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/async/await_in_test.h"
#include "tests/support/build_paths.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

// The argument is pasted in as raw JSON, so it has to be a complete array.
std::string PiProbeAnswer(const std::string& models) {
  return R"({"type":"response","command":"get_available_models","success":true,"data":{"models":)" + models + "}}";
}

TEST(PiModelCatalogProbeTest, ModelsBecomeChoicesAndALatestAliasBesideItsTwinIsLabelledById) {
  struct Case {
    std::string line;
    bool answered;
    std::optional<std::vector<std::string>> choices;  // "value|label"
  };
  // The flag and the list are separate results. A failed reply, or one without models, is answered
  // but has no list, while "[]" gives an empty list. A reply to another command is not an answer.
  // For labels, "Sonnet (latest)" shortens to "Sonnet", which s-4 already uses, so its id is
  // shown; "Opus  (LATEST)" has no such twin and becomes "Opus". Entries with an empty id or no
  // provider are dropped.
  const std::vector<Case> cases = {
      {PiProbeAnswer(R"js([{"id":"s-latest","provider":"anthropic","name":"Sonnet (latest)"},)js"
                     R"js({"id":"s-4","provider":"anthropic","name":"Sonnet"},)js"
                     R"js({"id":"o-latest","provider":"anthropic","name":"Opus  (LATEST)"},)js"
                     R"js({"id":"bare","provider":"p","name":"(latest)"},)js"
                     R"js({"id":"noname","provider":"p"},{"id":"","provider":"p"},{"id":"x"}])js"),
       true,
       std::vector<std::string>{"anthropic/s-latest|s-latest · anthropic", "anthropic/s-4|Sonnet · anthropic",
                                "anthropic/o-latest|Opus · anthropic", "p/bare|bare · p", "p/noname|noname · p"}},
      {PiProbeAnswer("[]"), true, std::vector<std::string>{}},
      {R"({"type":"response","command":"get_available_models","success":false,"error":"no"})", true, std::nullopt},
      {R"({"type":"response","command":"get_available_models","success":true,"data":{}})", true, std::nullopt},
      {R"({"type":"response","command":"get_state","success":true,"data":{"models":[]}})", false, std::nullopt},
      {"not json", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const PiModelCatalogProbe::Parsed parsed = PiModelCatalogProbe::Parse(c.line);
    EXPECT_EQ(parsed.answered, c.answered);
    ASSERT_EQ(parsed.models.has_value(), c.choices.has_value());
    if (!parsed.models) continue;
    std::vector<std::string> choices;
    for (const VendorModelOption& option : *parsed.models) choices.push_back(option.value + "|" + option.label);
    EXPECT_EQ(choices, *c.choices);
  }
}

// The probe over a stand-in Pi: its arguments, its emptied directory, its
// answer, and a Pi that exits without answering.
TEST(PiModelCatalogProbeTest, AProbeRunsInAnEmptiedDirectoryAndGivesNoCatalogWithoutAnAnswer) {
  testing_support::TempDir dir;
  const std::filesystem::path probe = std::filesystem::path(dir / "pi-probe");
  // Leaves nested directories and a link to the parent behind. Emptying the probe directory must
  // remove the link itself, because following it would delete keep.txt.
  std::filesystem::create_directories(probe / "left" / "over");
  std::filesystem::create_symlink(dir.path(), probe / "outside");
  testing_support::WriteText(dir / "keep.txt", "kept");
  struct Case {
    std::string script;
    std::optional<std::vector<std::string>> values;
  };
  // The first script prints noise and a reply to another command before the real answer, then
  // waits for more input, so the probe cannot rely on Pi exiting by itself. The second exits with
  // code 4 and prints only to stderr.
  const std::vector<Case> cases = {
      {"echo \"$@\" > '" + dir / "argv.txt" +
           "'\nread line\necho 'not json'\n"
           "echo '{\"type\":\"response\",\"command\":\"get_state\",\"success\":true}'\n"
           "echo '" +
           PiProbeAnswer(R"([{"id":"m","provider":"p","name":"M"}])") + "'\nread rest\n",
       std::vector<std::string>{"p/m"}},
      {"read line\necho oops >&2\nexit 4\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    testing_support::WriteText(dir / "pi", "#!/bin/sh\n" + c.script);
    std::filesystem::permissions(dir / "pi", std::filesystem::perms::owner_all);
    boost::asio::io_context io;
    std::optional<Result<std::optional<ModelCatalog>>> probed = testing_support::AwaitInTest(
        io, PiModelCatalogProbe::RunAsync(io.get_executor(), dir / "pi", probe.string(), SystemClock(),
                                          Logger("pi-probe-test"), CancelToken{}));
    // Three layers are checked in turn: the wait finished, the run gave no error, and a catalog
    // may or may not be there. A Pi that never answers is thus a success without a catalog.
    ASSERT_TRUE(probed);
    ASSERT_TRUE(*probed);
    ASSERT_EQ(probed->value().has_value(), c.values.has_value());
    if (c.values) {
      std::vector<std::string> values;
      for (const VendorModelOption& option : *probed->value()) values.push_back(option.value);
      EXPECT_EQ(values, *c.values);
    }
  }
  // Only the first script writes argv.txt, so its content survives the second run.
  EXPECT_EQ(testing_support::ReadText(dir / "argv.txt"), "--mode rpc --offline --no-extensions --no-session\n");
  EXPECT_TRUE(std::filesystem::is_directory(probe));
  EXPECT_TRUE(std::filesystem::is_empty(probe));
  EXPECT_EQ(testing_support::ReadText(dir / "keep.txt"), "kept");
}

}  // namespace
}  // namespace drav
