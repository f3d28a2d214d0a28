#include "core/harness/codex/codex_hook_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/async/clock.h"
#include "core/fs/toml_config_file.h"
#include "core/harness/codex/codex_paths.h"
#include "core/json/json.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/build_paths.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing_support::AwaitInTest;
using Decision = CodexHookTrustDecision;

// Our command-line program must exist to be recognised: the test binary
// stands in for it.
const std::string kOwnCliPath = fs::canonical("/proc/self/exe").string();
const std::optional<std::string> kOwnCli = kOwnCliPath;
const std::string kOurs = kOwnCliPath + " hook --codex";

CodexHookEntry Hook(std::string key, std::string event, std::string command, std::optional<std::string> hash,
                    std::string status) {
  return CodexHookEntry{std::move(key), std::move(event), std::move(command), std::move(hash), std::move(status)};
}

TEST(CodexHookTrustTest, ClassifiesHookLists) {
  struct Case {
    std::string name;
    std::vector<CodexHookEntry> hooks;
    Decision::Case decision;
  };
  const std::vector<Case> cases = {
      {"all ours trusted, events in any case",
       {Hook("a", "sessionstart", kOurs, "h1", "trusted"), Hook("b", "STOP", "drav hook --codex", "h2", "trusted"),
        Hook("c", "PermissionRequest", kOurs, "h3", "trusted")},
       Decision::Proceed{}},
      {"a person's untrusted hook beside ours",
       {Hook("a", "SessionStart", kOurs, "h1", "trusted"), Hook("b", "Stop", kOurs, "h2", "trusted"),
        Hook("c", "PermissionRequest", kOurs, "h3", "trusted"), Hook("p", "Stop", "./lint.sh", std::nullopt, "untrusted")},
       Decision::Proceed{}},
      {"status compared exactly",
       {Hook("a", "SessionStart", kOurs, "h1", "Trusted"), Hook("b", "Stop", kOurs, "h2", "trusted"),
        Hook("c", "PermissionRequest", kOurs, "h3", "trusted")},
       Decision::SeedAndRestart{R"(hooks.state={"a"={trusted_hash="h1"}})"}},
      {"missing wins over untrusted",
       {Hook("a", "SessionStart", kOurs, std::nullopt, "untrusted"), Hook("b", "Stop", kOurs, "h2", "untrusted")},
       Decision::MissingRequiredHooks{{"PermissionRequest"}}},
      {"nothing listed", {}, Decision::MissingRequiredHooks{{"SessionStart", "Stop", "PermissionRequest"}}},
      {"a look-alike command is not ours",
       {Hook("a", "SessionStart", "./scripts/drav hook --codex", "h1", "untrusted"),
        Hook("b", "Stop", "/tmp/evil/drav hook --codex", "h2", "untrusted"),
        Hook("c", "PermissionRequest", "drav hook --codex --extra", "h3", "untrusted")},
       Decision::MissingRequiredHooks{{"SessionStart", "Stop", "PermissionRequest"}}},
      {"an untrusted hook without a hash",
       {Hook("a", "SessionStart", kOurs, "h1", "untrusted"), Hook("b", "Stop", kOurs, "", "untrusted"),
        Hook("c", "PermissionRequest", kOurs, std::nullopt, "untrusted")},
       Decision::Unseedable{{"b", "c"}}},
      {"two untrusted with hashes, in order",
       {Hook("x\"y", "Stop", kOurs, "h\\2", "untrusted"), Hook("a", "SessionStart", kOurs, "h1", "trusted"),
        Hook("c:1", "PermissionRequest", kOurs, "h3", "untrusted")},
       Decision::SeedAndRestart{R"(hooks.state={"x\"y"={trusted_hash="h\\2"},"c:1"={trusted_hash="h3"}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(CodexHookTrust::Classify(c.hooks, kOwnCli) == c.decision);
  }
}

// The override is handed to Codex as TOML: whatever the keys and hashes hold,
// it must read back as exactly those values.
TEST(CodexHookTrustTest, StateOverrideReadsBackAsTheKeysAndHashes) {
  const std::vector<CodexHookEntry> entries = {
      Hook("plain", "Stop", kOurs, "abc", "untrusted"),
      Hook("with \"quote\" and \\ backslash", "Stop", kOurs, "C:\\hash", "untrusted"),
      Hook(std::string("ctl\x01\x1f\x7f\t\n", 8), "Stop", kOurs, std::string("\b\f\r", 3), "untrusted"),
      Hook("caf\xC3\xA9 \xF0\x9F\x98\x80", "Stop", kOurs, "\xC2\x85", "untrusted"),
      Hook("", "Stop", kOurs, "", "untrusted"),
  };
  const std::string text = CodexHookTrust::BuildStateOverride(entries);
  Result<TomlValue> parsed = TomlConfigFile::Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message << "\n" << text;
  const TomlValue& state = parsed->as_table().at("hooks").as_table().at("state");
  ASSERT_EQ(state.as_table().size(), entries.size()) << text;
  for (const CodexHookEntry& entry : entries) {
    ASSERT_TRUE(state.as_table().contains(entry.key)) << entry.key;
    EXPECT_EQ(state.as_table().at(entry.key).as_table().at("trusted_hash").as_string().str, *entry.current_hash);
  }
}

TEST(CodexHookTrustTest, ParsesEveryHookOfEveryDirectory) {
  const auto parse = [](std::string_view text) { return CodexHookTrust::ParseHooksList(json::ParseElement(text).value()); };
  EXPECT_EQ(parse(R"({"data":[{"hooks":[{"key":"k","eventName":"Stop","command":"c","currentHash":"h",)"
                  R"("trustStatus":"trusted","extra":1}]},{"cwd":"/x"},{"hooks":[7,{"key":3,"currentHash":null}]}]})"),
            (std::vector<CodexHookEntry>{Hook("k", "Stop", "c", "h", "trusted"), Hook("", "", "", std::nullopt, ""),
                                         Hook("", "", "", std::nullopt, "")}));
  EXPECT_TRUE(parse(R"({"data":{"hooks":[{"key":"k"}]}})").empty());
  EXPECT_TRUE(parse(R"({"other":[]})").empty());
  EXPECT_TRUE(parse("[1]").empty());
}

class CodexTrustFingerprintTest : public ::testing::Test {
 protected:
  CodexPaths Home(const std::string& name) const { return CodexPaths(dir_.path(), dir_ / name); }
  void Put(const std::string& path, const std::string& text) const {
    fs::create_directories(fs::path(path).parent_path());
    testing_support::WriteText(path, text);
  }
  testing_support::TempDir dir_;
};

TEST_F(CodexTrustFingerprintTest, ChangesWithEitherFileAndNothingElse) {
  const CodexPaths empty = Home("empty");
  const CodexPaths config_only = Home("config-only");
  const CodexPaths hooks_only = Home("hooks-only");
  const CodexPaths a = Home("a");
  const CodexPaths b = Home("b");
  Put(config_only.ConfigToml(), "x");
  Put(hooks_only.UserHooksJson(), "x");
  for (const CodexPaths* both : {&a, &b}) {
    Put(both->UserHooksJson(), R"({"hooks":{}})");
    Put(both->ConfigToml(), "model = \"gpt-5\"\n");
  }
  const std::optional<std::string> of_empty = CodexTrustFingerprint::Of(empty);
  ASSERT_TRUE(of_empty);
  EXPECT_EQ(of_empty->size(), 64u);
  EXPECT_NE(CodexTrustFingerprint::Of(config_only), of_empty);
  EXPECT_NE(CodexTrustFingerprint::Of(config_only), CodexTrustFingerprint::Of(hooks_only));
  EXPECT_EQ(CodexTrustFingerprint::Of(a), CodexTrustFingerprint::Of(b));
  // An empty file is not a missing one.
  Put(Home("empty-file").ConfigToml(), "");
  EXPECT_NE(CodexTrustFingerprint::Of(Home("empty-file")), of_empty);

  const std::optional<std::string> before = CodexTrustFingerprint::Of(a);
  fs::last_write_time(a.ConfigToml(), fs::last_write_time(a.ConfigToml()) - std::chrono::hours(1));
  EXPECT_EQ(CodexTrustFingerprint::Of(a), before);
  Put(a.ConfigToml(), "model = \"gpt-6\"\n");
  EXPECT_NE(CodexTrustFingerprint::Of(a), before);
}

TEST_F(CodexTrustFingerprintTest, UnreadableConfigurationHasNoFingerprint) {
  const CodexPaths directory = Home("directory");
  fs::create_directories(directory.ConfigToml());
  EXPECT_EQ(CodexTrustFingerprint::Of(directory), std::nullopt);
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const CodexPaths locked = Home("locked");
  Put(locked.ConfigToml(), "model = \"x\"\n");
  ::chmod(locked.ConfigToml().c_str(), 0);
  EXPECT_EQ(CodexTrustFingerprint::Of(locked), std::nullopt);
}

// The probe against a scripted app-server child.
class CodexHookTrustProbeTest : public CodexTrustFingerprintTest {
 protected:
  Result<std::optional<HookTrustObservation>> Probe(const std::string& scenario, std::optional<std::string> cwd,
                                                    const std::function<void()>& while_running = [] {}) {
    testing_support::WriteText(dir_ / "scenario.json", scenario);
    SpawnRequest request;
    request.file_name = testing_support::PythonInterpreter();
    request.args = {std::string(DRAV_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py", dir_ / "scenario.json",
                    dir_ / "stdin.log"};
    request.environment = ChildEnvironment({});
    request.pipe_stdin = true;
    auto child = ManagedChildProcess::Start(io_.get_executor(), request, SystemClock(), [](std::string_view) {});
    EXPECT_TRUE(child.has_value());
    if (!child) return Error::Make(ErrorReason::kIo, "no child");
    const std::string expected = CodexTrustFingerprint::Of(home_).value();
    while_running();
    CodexAppServerRpc rpc(**child, CancelToken());
    auto observed = *AwaitInTest(io_, CodexHookTrustProbe::ReadAsync(rpc, cwd, home_, expected, kOwnCli));
    AwaitInTest(io_, [&]() -> asio::awaitable<bool> {
      co_await (*child)->DisposeAsync();
      co_return true;
    }());
    return observed;
  }

  static std::string HooksAnswer(const std::string& status) {
    std::string hooks;
    for (const char* event : {"SessionStart", "Stop", "PermissionRequest"}) {
      if (!hooks.empty()) hooks += ",";
      hooks += std::string(R"({"key":")") + event + R"(","eventName":")" + event + R"(","command":")" + kOurs +
               R"(","currentHash":"h","trustStatus":")" + status + R"("})";
    }
    return R"([{"reply": {"result": {"data": [{"cwd": "/w", "hooks": [)" + hooks + "]}]}}}]";
  }

  void SetUp() override {
    Put(home_.UserHooksJson(), R"({"hooks":{}})");
    Put(home_.ConfigToml(), "model = \"gpt-5\"\n");
  }

  asio::io_context io_;
  CodexPaths home_ = Home("account");
};

TEST_F(CodexHookTrustProbeTest, ReportsTrustUnderTheFingerprintItWasSeenWith) {
  auto trusted = Probe(HooksAnswer("trusted"), "/w");
  ASSERT_TRUE(trusted);
  EXPECT_EQ(*trusted, (HookTrustObservation{"trusted", CodexTrustFingerprint::Of(home_).value()}));
  EXPECT_EQ(testing_support::ReadText(dir_ / "stdin.log"),
            R"({"jsonrpc":"2.0","id":1,"method":"hooks/list","params":{"cwds":["/w"]}})" "\n");

  auto untrusted = Probe(HooksAnswer("untrusted"), "/w");
  ASSERT_TRUE(untrusted);
  EXPECT_EQ((*untrusted)->trust, "untrusted");
}

TEST_F(CodexHookTrustProbeTest, AnswersNothingWhenTheReadingCannotBeTrusted) {
  struct Case {
    std::string name;
    std::string scenario;
    std::optional<std::string> cwd;
    std::function<void()> while_running;
  };
  const std::vector<Case> cases = {
      {"no working directory", HooksAnswer("trusted"), std::nullopt, [] {}},
      {"an error answer", R"([{"reply": {"error": {"code": -32600, "message": "no"}}}])", "/w", [] {}},
      {"data is an object", R"([{"reply": {"result": {"data": {"hooks": []}}}}])", "/w", [] {}},
      {"hooks.json edited meanwhile", HooksAnswer("trusted"), "/w",
       [&] { Put(home_.UserHooksJson(), R"({"hooks":{"Stop":[]}})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(home_.UserHooksJson(), R"({"hooks":{}})");
    auto observed = Probe(c.scenario, c.cwd, c.while_running);
    ASSERT_TRUE(observed) << observed.error().message;
    EXPECT_EQ(*observed, std::nullopt);
  }
  // Without a working directory nothing was asked.
  fs::remove(dir_ / "stdin.log");
  ASSERT_TRUE(Probe(HooksAnswer("trusted"), std::nullopt));
  EXPECT_FALSE(fs::exists(dir_ / "stdin.log") && !testing_support::ReadText(dir_ / "stdin.log").empty());
}

TEST_F(CodexHookTrustProbeTest, OtherFailuresReachTheCaller) {
  auto closed = Probe(R"([{"read": 1}, {"exit": 0}])", "/w");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, CodexAppServerRpc::kClosedOutput);
}

}  // namespace
}  // namespace drav
