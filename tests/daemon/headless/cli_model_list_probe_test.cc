#include "daemon/headless/cli_model_list_probe.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/spawn.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/vendors/probing/fake_program.h"
#include "tests/support/captured_log.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using testing_support::AwaitInTest;
using testing_support::WaitUntil;
using testing_support::WriteFakeProgram;
using ListedOptions = std::optional<std::vector<VendorModelOption>>;

// One model per non-empty line, named as printed; no line, no list.
class LineModelList final : public ICliModelList {
 public:
  std::string ConfigDir() const override { return "/nonexistent"; }
  std::optional<std::vector<VendorModelOption>> Parse(std::string_view text) const override {
    std::vector<VendorModelOption> models;
    for (std::string_view line : TrimmedListingLines(text)) {
      if (!line.empty()) models.push_back({std::string(line), std::string(line)});
    }
    if (models.empty()) return std::nullopt;
    return models;
  }
  std::vector<std::string> ArgumentsFor(const std::string&) const override { return {"models", "--plain"}; }
  Result<void> PrepareEnvironment(std::map<std::string, std::string>& environment, const std::string&) const override {
    environment["LISTING_SUFFIX"] = "-prepared";
    return Result<void>();
  }
};

std::vector<std::string> ListedValues(const ListedOptions& models) {
  std::vector<std::string> values;
  if (models) {
    for (const VendorModelOption& model : *models) values.push_back(model.value);
  }
  return values;
}

class CliModelListProbeTest : public testing_support::ScratchDirTest {
 protected:
  CliModelListRequest Request(const std::string& program) const {
    return CliModelListRequest{.vendor = "cursor",
                               .program = program,
                               .list = MakeShared<LineModelList>(),
                               .probe_directory = (root_ / "model-probe" / "cursor").string()};
  }

  ListedOptions Run(const std::string& body) {
    const std::string program = WriteFakeProgram(root_ / "bin" / "lister", body);
    std::optional<ListedOptions> models = AwaitInTest(io_, probe_.RunAsync(Request(program), CancelToken(), [] {}));
    EXPECT_TRUE(models.has_value());
    return models.value_or(std::nullopt);
  }

  boost::asio::io_context io_;
  CliModelListProbe probe_{MakeShared<ProcessRunner>(), SystemClock(), Logger("drav.Test.ModelListProbe")};
};

// The listing runs in its probe directory with its list's arguments and
// environment and NO_COLOR=1; colour codes are removed before the list reads
// the text; a listing that fails or prints nothing publishes nothing.
TEST_F(CliModelListProbeTest, ARunReadsTheUncolouredListingOfASuccessfulExit) {
  testing_support::CapturedLog log;
  const std::string listing = R"sh(printf '\033[1;32mgpt-5\033[0m\n\033[?25l'
echo "args-$1-$2"
echo "colour-$NO_COLOR$LISTING_SUFFIX"
echo "in-$(basename "$PWD")")sh";
  EXPECT_EQ(ListedValues(Run(listing)),
            (std::vector<std::string>{"gpt-5", "args-models---plain", "colour-1-prepared", "in-cursor"}));

  struct Case {
    const char* name;
    std::string body;
    std::string logged;
  };
  const Case cases[] = {
      {"a listing with a failed exit", "echo gpt-5; echo broken >&2; exit 1",
       "cursor model list probe: exit 1, timed out false; stderr: broken"},
      {"no models", "echo; echo warned >&2", "cursor model list probe: no models in the output; stderr: warned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.body), std::nullopt);
    EXPECT_TRUE(log.Contains(c.logged)) << ::testing::PrintToString(log.Texts());
  }
  struct stat st;
  ASSERT_EQ(::stat((root_ / "model-probe" / "cursor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The output cap counts the kept text and the new line: a first line one
// short of the cap is kept, one that reaches it publishes nothing.
TEST_F(CliModelListProbeTest, AFirstLineThatReachesTheCapPublishesNothing) {
  testing_support::CapturedLog log;
  for (const size_t length : {CliModelListProbe::kOutputCap - 1, CliModelListProbe::kOutputCap}) {
    SCOPED_TRACE(length);
    const ListedOptions models = Run("head -c " + std::to_string(length) + " /dev/zero | tr '\\0' m; echo");
    if (length < CliModelListProbe::kOutputCap) {
      ASSERT_EQ(ListedValues(models).size(), 1u);
      EXPECT_EQ(ListedValues(models)[0].size(), length);
    } else {
      EXPECT_EQ(models, std::nullopt);
      EXPECT_TRUE(log.Contains("cursor model list probe: output passed 524288 characters; no list published"));
    }
  }
}

// While a listing runs, another probe of its directory is skipped at once
// with a warning; the end of the first then calls back exactly once, and
// the directory is free again.
TEST_F(CliModelListProbeTest, AProbeOfADirectoryStillListingIsSkippedAndItsEndCallsBackOnce) {
  testing_support::CapturedLog log;
  const std::string fifo = (root_ / "release").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string started = (root_ / "started").string();
  const std::string program = WriteFakeProgram(root_ / "bin" / "slow-lister",
                                               "touch '" + started + "'; read line < '" + fifo + "'; echo gpt-5");
  int called_back = 0;
  std::optional<ListedOptions> first;
  Spawn(io_.get_executor(), "first listing",
        [](CliModelListProbe& probe, CliModelListRequest request, std::optional<ListedOptions>& out,
           int& calls) -> boost::asio::awaitable<void> {
          out = co_await probe.RunAsync(std::move(request), CancelToken(), [&calls] { ++calls; });
        }(probe_, Request(program), first, called_back));
  ASSERT_TRUE(WaitUntil(io_, [&] { return probe_.InFlight() == 1; }));

  for (int skipped = 0; skipped < 2; ++skipped) {
    std::optional<ListedOptions> second = AwaitInTest(io_, probe_.RunAsync(Request(program), CancelToken(), [] {}));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, std::nullopt);
  }
  EXPECT_TRUE(log.Contains("cursor model list probe skipped: the previous one is still stuck"));
  EXPECT_EQ(called_back, 0);

  // The listing runs (opening the pipe for writing waits for its reader,
  // whom the loop must have started).
  ASSERT_TRUE(WaitUntil(io_, [&] { return std::filesystem::exists(started); }));
  std::ofstream(fifo) << "go\n";
  ASSERT_TRUE(WaitUntil(io_, [&] { return first.has_value(); }));
  EXPECT_EQ(ListedValues(*first), std::vector<std::string>{"gpt-5"});
  EXPECT_EQ(called_back, 1);
  EXPECT_EQ(probe_.InFlight(), 0u);
  EXPECT_EQ(ListedValues(Run("echo gpt-6")), std::vector<std::string>{"gpt-6"});
  EXPECT_EQ(called_back, 1);
}

}  // namespace
}  // namespace drav
