/*
 * Checks that the Codex model probe turns a paged model listing into a catalog and gives up
 * quietly when it cannot. The fixture writes a JSON scenario to a temporary directory, runs the
 * probe against a fake app server in Python, and then reads the child's log to see which requests
 * arrived. A listing that cannot be used is a successful Result holding an empty optional, so the
 * tests check both layers. The last test starts no child: it covers the version check of the
 * models cache and the naming of probe directories.
 */
#include "daemon/vendors/codex/codex_model_catalog_probe.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/this_coro.hpp>

#include "core/process/process_spawn.h"
#include "tests/support/build_paths.h"
#include "tests/support/captured_log.h"
#include "tests/support/codex_server_request_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using Models = std::vector<VendorModelOption>;

// Starts fake_codex_app_server.py over a scenario; counts its starts.
class ScenarioSpawn final : public ICodexProbeSpawn {
 public:
  ScenarioSpawn(std::string scenario, std::string log) : scenario_(std::move(scenario)), log_(std::move(log)) {}
  asio::awaitable<Result<CodexProbeChild>> SpawnAsync() override {
    ++starts;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    SpawnRequest request{testing_support::PythonInterpreter(),
                         {std::string(DRAV_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py", scenario_, log_},
                         ChildEnvironment({}),
                         ""};
    Result<std::unique_ptr<ManagedChildProcess>> child =
        ManagedChildProcess::Start(executor, request, SystemClock(), [](std::string_view) {});
    if (!child) co_return child.error();
    // Start hands back a unique owner, but both the connection and the returned CodexProbeChild
    // hold the process, so ownership becomes shared here.
    std::shared_ptr<ManagedChildProcess> shared = std::move(*child);
    co_return CodexProbeChild{std::make_shared<CodexAppServerConnection>(shared, Logger("probe.test"), false,
                                                                         testing_support::DeclinedCodexRequests()),
                              shared};
  }
  int starts = 0;

 private:
  std::string scenario_;
  std::string log_;
};

// Both arguments are pasted in as raw JSON, so a string cursor must bring its own quotes and the
// end of the listing is the bare word null: Page("[]", "null") gives
// {"reply":{"result":{"data":[],"nextCursor":null}}}.
std::string Page(const std::string& data, const std::string& cursor) {
  return R"({"reply":{"result":{"data":)" + data + R"(,"nextCursor":)" + cursor + "}}}";
}

class CodexModelCatalogProbeTest : public ::testing::Test {
 protected:
  // The first scripted reply answers the opening handshake, so steps hold only the answers to the
  // listing requests that follow. With two pages the array has three entries.
  Result<std::optional<Models>> Probe(const std::vector<std::string>& steps) {
    std::string scenario = R"([{"reply":{"result":{"userAgent":"codex"}}})";
    for (const std::string& step : steps) scenario += "," + step;
    scenario += "]";
    testing_support::WriteText(dir_ / "scenario.json", scenario);
    auto spawn = MakeShared<ScenarioSpawn>(dir_ / "scenario.json", dir_ / "stdin.log");
    return testing_support::RunAwaitable(
        CodexModelCatalogProbe::RunAsync(spawn, "1.2.3", SystemClock(), Logger("probe"), CancelToken()));
  }
  // The requests the child read, one line each.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(testing_support::ReadText(dir_ / "stdin.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing_support::TempDir dir_;
};

TEST_F(CodexModelCatalogProbeTest, TheVisibleModelsOfEveryPageAreTheCatalog) {
  Result<std::optional<Models>> found = Probe(
      {Page(R"([{"model":"gpt-5","displayName":"GPT-5"},{"model":"hidden-1","hidden":true},7,{"displayName":"x"}])",
            R"("c2")"),
       Page(R"([{"model":"o3","hidden":false,"displayName":""}])", "null")});
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  // The first page has four entries but yields one model: the hidden one, the bare number and the
  // one without a model name are dropped. An empty displayName falls back to the model name, so o3
  // is shown as o3.
  EXPECT_EQ(**found, (Models{{"gpt-5", "GPT-5"}, {"o3", "o3"}}));
  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].find(R"("clientInfo":{"name":"drav-daemon","version":"1.2.3"})"), std::string::npos)
      << requests[0];
  EXPECT_NE(requests[1].find(R"("params":{"cursor":null})"), std::string::npos) << requests[1];
  EXPECT_NE(requests[2].find(R"("params":{"cursor":"c2"})"), std::string::npos) << requests[2];
}

TEST_F(CodexModelCatalogProbeTest, MalformedEmptyOrEndlessListingsGiveNoCatalog) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    // Lines the child is expected to have read, handshake included: 2 means the probe stopped
    // after its first listing request.
    size_t requests;
  };
  std::vector<std::string> endless;
  // Ten pages that all name a next cursor: the probe must stop by itself after the tenth, which
  // makes 1 + 10 = 11 requests, and the models gathered so far are discarded.
  for (int i = 0; i < 10; ++i) endless.push_back(Page(R"([{"model":"m"}])", "\"next\""));
  const Case cases[] = {
      {"no nextCursor", {R"({"reply":{"result":{"data":[{"model":"m"}]}}})"}, 2},
      {"an empty cursor", {Page(R"([{"model":"m"}])", R"("")")}, 2},
      {"data is no array", {Page("{}", "null")}, 2},
      {"every entry hidden", {Page(R"([{"model":"m","hidden":true},{"model":""}])", "null")}, 2},
      {"an error answer", {R"({"reply":{"error":{"code":-32000,"message":"no"}}})"}, 2},
      {"ten pages that all go on", endless, 11},
  };
  for (const Case& c : cases) {
    // The cases share one directory, so the log of the previous case goes first; otherwise its
    // lines could be counted again.
    std::filesystem::remove(dir_ / "stdin.log");
    Result<std::optional<Models>> found = Probe(c.steps);
    ASSERT_TRUE(found) << c.name;
    EXPECT_FALSE(found->has_value()) << c.name;
    EXPECT_EQ(Requests().size(), c.requests) << c.name;
  }
}

TEST_F(CodexModelCatalogProbeTest, AChildThatCannotStartGivesNoCatalog) {
  class Failing final : public ICodexProbeSpawn {
   public:
    asio::awaitable<Result<CodexProbeChild>> SpawnAsync() override {
      co_return Error::Make(ErrorReason::kNotFound, "no codex");
    }
  };
  Result<std::optional<Models>> found = testing_support::RunAwaitable(
      CodexModelCatalogProbe::RunAsync(MakeShared<Failing>(), "1", SystemClock(), Logger("probe"), CancelToken()));
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
}

TEST(CodexModelsCacheTest, WrittenByComparesTheClientVersion) {
  EXPECT_TRUE(CodexModelsCache::WrittenBy(R"({"client_version":"0.146.0"})", "0.146.0"));
  EXPECT_FALSE(CodexModelsCache::WrittenBy(R"({"client_version":"0.145.0"})", "0.146.0"));
  // Only a version that can be read and differs counts against the cache: a missing field, text
  // that is not JSON, and an unknown expected version all pass as a match.
  EXPECT_TRUE(CodexModelsCache::WrittenBy("{}", "0.146.0"));
  EXPECT_TRUE(CodexModelsCache::WrittenBy("not json", "0.146.0"));
  EXPECT_TRUE(CodexModelsCache::WrittenBy(R"({"client_version":"x"})", std::nullopt));
  EXPECT_EQ(CodexModelCatalogProbe::DirectoryFor("/s", "account-a"), CodexModelCatalogProbe::DirectoryFor("/s", "account-a"));
  EXPECT_NE(CodexModelCatalogProbe::DirectoryFor("/s", "account-a"), CodexModelCatalogProbe::DirectoryFor("/s", "account-b"));
  EXPECT_TRUE(CodexModelCatalogProbe::DirectoryFor("/s", "k").starts_with("/s/codex-probe/"));
  // A key of one character still gives a name of 16, so the key is not used as the name itself.
  EXPECT_EQ(CodexModelCatalogProbe::DirectoryFor("/s", "k").size(), std::string("/s/codex-probe/").size() + 16);
}

}  // namespace
}  // namespace drav
