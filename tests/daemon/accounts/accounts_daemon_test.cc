// The built daemon refreshes the vendor accounts of its account registry
// against a stand-in `codex` (tests/support/fake_codex.py) whose app-server
// answers the account probe, and shows what it read to the server and to
// the command-line tool's accounts subscription; server launches that name
// an account run in that account's Codex home.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/accounts/account_store.h"
#include "core/control/local_frame.h"
#include "core/process/process_runner.h"
#include "tests/support/binary_paths.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/debug_ticks.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

using testing_support::ReadText;

class AccountsDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(Records());
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    std::ofstream(root_ / "bin" / "codex")
        << "#!/bin/sh\nFAKE_CODEX_DIR='" << Records().string() << "' exec '" << testing_support::PythonInterpreter()
        << "' '" << DRAV_SOURCE_DIR << "/tests/support/fake_codex.py' \"$@\"\n";
    fs::permissions(root_ / "bin" / "codex", fs::perms::owner_all);
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-ac", "secret-ac");
  }

  fs::path Records() const { return root_ / "records"; }
  fs::path Accounts() const { return root_ / "accounts"; }
  std::string Socket() const { return (root_ / "daemons" / "acct.sock").string(); }

  // One Codex account whose home holds our hook, registered at revision 3.
  void RegisterCodexAccount(const fs::path& home) const {
    fs::create_directories(home);
    std::ofstream(home / "hooks.json")
        << R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"drav hook --codex"}]}]}})";
    fs::create_directories(Accounts());
    std::ofstream(Accounts() / "accounts.json") << R"({"version":1,"revision":3,"accounts":[)"
                                                << R"({"id":"work","vendor":"Codex","directory":")" << home.string()
                                                << R"(","label":"codex-work","added_at":"2026-01-02T03:04:05+00:00",)"
                                                << R"("wired_at":"2026-01-02T03:04:06+00:00","future_field":1}]})";
  }

  // The app-server answers each request by its method: the model catalog
  // probe at start-up and the account probe alike.
  void ServeProbes(const std::string& account_read, const std::string& limits_read) const {
    std::ofstream(Records() / "probe.json")
        << R"({"by_method":{"initialize":{"result":{"userAgent":"codex"}},)"
        << R"("model/list":{"result":{"data":[{"model":"gpt-fake","displayName":"GPT Fake"}],"nextCursor":null}},)"
        << R"("account/read":{"result":)" << account_read << "},"
        << R"("account/rateLimits/read":{"result":)" << limits_read << "},"
        << R"("hooks/list":{"result":{"data":[]}}}})";
  }

  std::unique_ptr<DaemonProcess> StartDaemon(std::optional<std::string> codex_home = std::nullopt,
                                             const std::string& send_interval_ms = "500", std::string claude_path = "",
                                             std::optional<std::string> poll_ms = std::nullopt) const {
    if (claude_path.empty()) claude_path = (root_ / "bin" / "no-claude").string();
    const char* path = std::getenv("PATH");
    auto daemon = std::make_unique<DaemonProcess>(
        testing_support::DaemonProcessOptions{.args = {"--name", "acct"},
                                              .env = testing_support::IsolatedDaemonEnvironment(
                                                  root_, {{"DRAV_URL", server_.base_url()},
                                                          {"DRAV_CLIENT_ID", "machine-ac"},
                                                          {"DRAV_CLIENT_SECRET", "secret-ac"},
                                                          {"CODEX_HOME", codex_home},
                                                          {"CLAUDE_CONFIG_DIR", std::nullopt},
                                                          // Named outright: the daemon swaps its PATH for the
                                                          // login shell's.
                                                          {"DRAV_CODEX_PATH", (root_ / "bin" / "codex").string()},
                                                          {"DRAV_CLAUDE_PATH", claude_path},
                                                          {"PATH", (root_ / "bin").string() + ":" + (path ? path : "")},
                                                          // Sends to the server are otherwise at least 30 s apart.
                                                          {"DRAV_DEBUG_ACCOUNTS_SEND_INTERVAL_MS", send_interval_ms},
                                                          // The registry is otherwise looked at every 2 s.
                                                          {"DRAV_DEBUG_ACCOUNTS_POLL_MS", poll_ms}}),
                                              .new_session = true});
    EXPECT_TRUE(daemon->WaitForLine("Local control socket listening at", testing_support::kDaemonEventLimit))
        << daemon->Text();
    return daemon;
  }

  // The accounts snapshot the command-line tool's subscription gets first.
  std::string CtlAccounts() const {
    RunOptions options;
    options.timeout = testing_support::kDaemonEventLimit;
    auto result = ProcessRunner().Run(DRAV_CTL_BINARY, {Socket(), "accounts"}, SystemClock(), options);
    return result && result->exit_code == 0 ? result->stdout_text : std::string();
  }

  // The command-line tool's accounts snapshot once it lists the account
  // "work" (the last one seen when it never does).
  std::string ShownOnceWorkIs() const {
    std::string shown;
    WaitUntil(
        [&] {
          shown = CtlAccounts();
          return shown.find(R"("id":"work")") != std::string::npos;
        },
        testing_support::kDaemonEventLimit);
    return shown;
  }
  // The host identities set aside in the accounts directory, and the host
  // id "host.json" holds now.
  std::vector<fs::path> HostIdentitiesSetAside() const {
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(Accounts())) {
      if (entry.path().filename().string().starts_with("host.json.corrupt-")) aside.push_back(entry.path());
    }
    return aside;
  }
  std::string StoredHostId() const {
    const boost::json::value identity = boost::json::parse(ReadText(Accounts() / "host.json"));
    return std::string(identity.as_object().at("host_id").as_string());
  }

  // The accounts of the last DaemonConnect or AccountsChanged the server
  // got, as its JSON text; empty before one carried accounts.
  std::string ServerAccounts() const {
    std::string last;
    for (const auto& m : server_.Records().messages) {
      if (m.message.target != "DaemonConnect" && m.message.target != "AccountsChanged") continue;
      if (m.record.find("\"host_id\"") != std::string::npos) last = m.record;
    }
    return last;
  }

  // How many account probes ran (the model catalog probes ask no
  // account/read).
  size_t AccountProbes() const {
    std::istringstream lines(ReadText(Records() / "probe.log"));
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      count += line.find(R"("method":"account/read")") != std::string::npos ? 1 : 0;
    }
    return count;
  }

  // The revisions of the AccountsChanged sends the server got, in order.
  std::vector<int64_t> SentRevisions() const {
    std::vector<int64_t> revisions;
    for (const auto& m : server_.Records().messages) {
      if (m.message.target != "AccountsChanged") continue;
      const size_t at = m.record.find("\"revision\":");
      if (at == std::string::npos) continue;
      revisions.push_back(std::stoll(m.record.substr(at + 11)));
    }
    return revisions;
  }

  // The revision of the accounts the server got last (ServerAccounts), or
  // none before any.
  std::optional<int64_t> ServerRevision() const {
    const std::string last = ServerAccounts();
    const size_t host = last.find("\"host_id\"");
    if (host == std::string::npos) return std::nullopt;
    const size_t at = last.find("\"revision\":", host);
    if (at == std::string::npos) return std::nullopt;
    return std::stoll(last.substr(at + 11));
  }

  // Until the accounts the server got last carry `revision`: a registration
  // made after they were published carries them, and then no AccountsChanged
  // follows.
  bool WaitForSentRevision(int64_t revision, std::chrono::milliseconds limit = testing_support::kDaemonEventLimit) {
    return WaitUntil([&] { return ServerRevision() == revision; }, limit);
  }

  // Puts `text` at `path` in one rename, as a writer of the file would.
  void ReplaceFile(const fs::path& path, const std::string& text) const {
    std::ofstream(root_ / "staged") << text;
    fs::rename(root_ / "staged", path);
  }

  // How many times `fragment` is in the daemon's log.
  static size_t Occurrences(const DaemonProcess& daemon, const std::string& fragment) {
    const std::string text = daemon.Text();
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
  }

  test_server::TestHubServer server_;
};

// Registered Codex homes, each with our hook so that a launch may run there.
void WriteAccountsLaunchRegistry(const fs::path& registry, const std::vector<std::pair<std::string, fs::path>>& homes) {
  std::string accounts;
  for (const auto& [id, home] : homes) {
    fs::create_directories(home);
    const std::string ours = R"([{"hooks":[{"type":"command","command":"drav hook --codex"}]}])";
    std::ofstream(home / "hooks.json") << R"({"hooks":{"SessionStart":)" << ours << R"(,"Stop":)" << ours
                                       << R"(,"PermissionRequest":)" << ours << "}}";
    if (!accounts.empty()) accounts += ",";
    accounts += R"({"id":")" + id + R"(","vendor":"Codex","directory":")" + home.string() + R"(","label":")" + id +
                R"(","added_at":"2026-01-02T03:04:05+00:00"})";
  }
  fs::create_directories(registry.parent_path());
  std::ofstream(registry) << R"({"version":1,"revision":1,"accounts":[)" << accounts << "]}";
}

// A server launch that names an account starts Codex with CODEX_HOME at
// the account's home (the stand-in writes its rollout there); an account at
// the person's own ~/.codex runs without CODEX_HOME even when the daemon's
// environment names another home; an unknown id fails the launch.
TEST_F(AccountsDaemonTest, ALaunchRunsInTheHomeOfTheAccountItNames) {
  testing_support::GitSandbox sandbox;
  const fs::path repo = sandbox.InitRepo("repo");
  const fs::path work = root_ / "codex-work";
  const fs::path own = root_ / "home" / ".codex";
  WriteAccountsLaunchRegistry(Accounts() / "accounts.json", {{"work", work}, {"own", own}});
  ServeProbes(R"({"account":null,"requiresOpenaiAuth":true})", R"({})");
  struct Case {
    const char* account;
    std::optional<std::string> daemon_codex_home;
    // Where the rollout is written, or the launch's failure.
    std::optional<fs::path> home;
    std::string failure;
  };
  const Case cases[] = {
      {"work", std::nullopt, work, ""},
      {"own", (root_ / "elsewhere").string(), own, ""},
      {"x", std::nullopt, std::nullopt, "account_unavailable: no Codex account x"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    const std::string agent = "acct-agent-" + std::to_string(++index);
    test_server::LaunchAfterRegistration(server_, {.agent_id = agent,
                                                   .command_id = "cmd-" + agent,
                                                   .prompt = "hi",
                                                   .vendor = "codex",
                                                   .repo = repo.string(),
                                                   .members = {{"account_id", "\"" + std::string(c.account) + "\""},
                                                               {"expected_runtime_transport", "\"pty\""}}});
    auto daemon = StartDaemon(c.daemon_codex_home);
    if (c.home) {
      const fs::path written = Records() / (agent + ".rollout");
      ASSERT_TRUE(WaitUntil([&] { return fs::exists(written) && !ReadText(written).empty(); },
                            testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
          << daemon->Text();
      const std::string rollout = fs::canonical(ReadText(written)).string();
      EXPECT_EQ(rollout.rfind(fs::canonical(*c.home / "sessions").string() + "/", 0), 0u) << rollout;
    } else {
      std::string failure;
      ASSERT_TRUE(WaitUntil(
          [&] {
            for (const auto& m : server_.Records().messages) {
              if (m.message.target == "LaunchFailed" && m.record.find(agent) != std::string::npos) failure = m.record;
            }
            return !failure.empty();
          },
          testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
          << daemon->Text();
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
      EXPECT_FALSE(fs::exists(Records() / (agent + ".argv")));
    }
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
  }
}

// A signed-in Codex account: the refresh's identity reaches accounts.json
// (with the fields only the command-line tool writes kept), the server and
// the accounts subscription; the probe ran with CODEX_HOME at the account's
// home.
TEST_F(AccountsDaemonTest, CodexAccountProbeReachesServerAndSubscribers) {
  const fs::path home = root_ / "codex-work";
  RegisterCodexAccount(home);
  ServeProbes(R"({"account":{"type":"chatgpt","email":"a@example.com","planType":"pro"},)"
              R"("workspaceRouting":{"chatgptAccountId":"acct-A"},"requiresOpenaiAuth":true})",
              R"({"accountId":"acct-A","rateLimits":{"primary":{"usedPercent":25,"windowDurationMins":300}}})");
  auto daemon = StartDaemon();

  std::string shown;
  EXPECT_TRUE(WaitUntil(
      [&] {
        shown = CtlAccounts();
        return shown.find("a@example.com") != std::string::npos;
      },
      testing_support::kDaemonEventLimit))
      << shown << "\n"
      << daemon->Text();
  EXPECT_NE(shown.find("87 AccountsSnapshot"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("vendor":"codex")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("sign_in":"signed_in")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("vendor_account_id":"acct-A")"), std::string::npos) << shown;
  // An automatic label follows the email; our hook is installed but its
  // trust was not observed.
  EXPECT_NE(shown.find(R"("label":"a@example.com")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("recording_state":"installed")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("refresh_error":null,"limits_error":null)"), std::string::npos) << shown;

  std::string sent;
  EXPECT_TRUE(WaitUntil(
      [&] {
        sent = ServerAccounts();
        return sent.find("a@example.com") != std::string::npos;
      },
      testing_support::kDaemonEventLimit))
      << sent;

  const boost::json::object registry = boost::json::parse(ReadText(Accounts() / "accounts.json")).as_object();
  EXPECT_EQ(registry.at("revision").as_int64(), 5);  // the claim and the answer
  const boost::json::object& account = registry.at("accounts").as_array().at(0).as_object();
  EXPECT_EQ(account.at("email"), "a@example.com");
  EXPECT_EQ(account.at("plan"), "pro");
  EXPECT_EQ(account.at("probe_seq"), 1);
  EXPECT_EQ(account.at("committed_probe_seq"), 1);
  EXPECT_EQ(account.at("wired_at"), "2026-01-02T03:04:06+00:00");
  EXPECT_EQ(account.at("generation"), 0);
  EXPECT_EQ(fs::status(Accounts() / "accounts.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The limits are the account's reading: its file holds every member, null
  // where absent, and the subscription shows it.
  const fs::path reading_file = Accounts() / "readings" / "work.json";
  ASSERT_TRUE(fs::exists(reading_file));
  const std::string reading = ReadText(reading_file);
  EXPECT_NE(reading.find(R"("limit_id":"codex","window_minutes":300,"used_percent":25)"), std::string::npos) << reading;
  EXPECT_NE(reading.find(R"("blocked":null)"), std::string::npos) << reading;
  EXPECT_NE(reading.find(R"("sessions":[],"refresh_origins":[")"), std::string::npos) << reading;
  EXPECT_TRUE(WaitUntil(
      [&] {
        shown = CtlAccounts();
        return shown.find(R"("reading":{"generation":0,"windows":[{"limit_id":"codex")") != std::string::npos;
      },
      testing_support::kDaemonEventLimit))
      << shown;

  // The catalog probe ran on the default home; the account probe on the
  // account's.
  const std::string env = ReadText(Records() / "probe.env");
  EXPECT_NE(env.find("\"CODEX_HOME\": \"" + home.string() + "\""), std::string::npos) << env;
  EXPECT_EQ(ReadText(Records() / "probe.log").find("account/rateLimits/read") != std::string::npos, true);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// A signed-out home: the sign-in state reaches the snapshot, the limits are
// not asked for, and the account keeps its label.
TEST_F(AccountsDaemonTest, SignedOutCodexAccountIsShownSignedOut) {
  RegisterCodexAccount(root_ / "codex-work");
  ServeProbes(R"({"account":null,"requiresOpenaiAuth":true})", R"({})");
  auto daemon = StartDaemon();
  std::string shown;
  EXPECT_TRUE(WaitUntil(
      [&] {
        shown = CtlAccounts();
        return shown.find(R"("sign_in":"signed_out")") != std::string::npos;
      },
      testing_support::kDaemonEventLimit))
      << shown << "\n"
      << daemon->Text();
  EXPECT_NE(shown.find(R"("label":"codex-work")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("email":null)"), std::string::npos) << shown;
  EXPECT_EQ(ReadText(Records() / "probe.log").find("account/rateLimits/read"), std::string::npos);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// A reading file that shows an account blocked makes the daemon probe that
// account within a poll, instead of at the next periodic check: here an
// account another process registers, with its reading, while the daemon
// runs.
TEST_F(AccountsDaemonTest, ABlockedReadingRunsTheAccountsProbeWithinAPoll) {
  const fs::path home = root_ / "codex-work";
  ServeProbes(R"({"account":null,"requiresOpenaiAuth":true})", R"({})");
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitUntil([&] { return CtlAccounts().find(R"("host_id")") != std::string::npos; },
                        testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_EQ(AccountProbes(), 0u);

  fs::create_directories(Accounts() / "readings");
  std::ofstream(Accounts() / "readings" / "work.json")
      << R"({"reading":{"generation":0,"windows":[],"plan":null,"credits":null,)"
      << R"("blocked":{"blocked_at":"2026-01-02T03:04:05+00:00","cleared_at":null,"constraints":[]},)"
      << R"("metadata_at":null},"sessions":[],"refresh_origins":[]})";
  RegisterCodexAccount(home);
  // Well inside the two minutes after which the periodic check would probe
  // the new account anyway.
  EXPECT_TRUE(WaitUntil([&] { return AccountProbes() >= 1u; }, std::chrono::seconds(30))) << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// Editing the config.toml of a Codex account's home makes the daemon probe
// the account again at once, though it was probed at start-up moments ago.
TEST_F(AccountsDaemonTest, AConfigTomlEditRunsTheAccountsProbeAgainAtOnce) {
  const fs::path home = root_ / "codex-work";
  RegisterCodexAccount(home);
  ServeProbes(R"({"account":null,"requiresOpenaiAuth":true})", R"({})");
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitUntil([&] { return CtlAccounts().find(R"("sign_in":"signed_out")") != std::string::npos; },
                        testing_support::kDaemonEventLimit))
      << daemon->Text();
  ASSERT_EQ(AccountProbes(), 1u) << ReadText(Records() / "probe.log");

  std::ofstream(home / "config.toml") << "model = \"gpt-fake\"\n";
  EXPECT_TRUE(WaitUntil([&] { return AccountProbes() >= 2u; }, std::chrono::seconds(30))) << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// A registration made after the start-up refresh published its revision
// carries it, and nothing needs sending after it: the server holds revision
// 5 though no AccountsChanged carried it. Here the first registration is
// held until the refresh has shown, then refused as a passing server fault;
// the connect loop's next one is made with revision 5 current.
TEST_F(AccountsDaemonTest, ARegistrationMadeAfterTheStartUpRefreshCarriesItsRevision) {
  const fs::path home = root_ / "codex-work";
  RegisterCodexAccount(home);
  ServeProbes(R"({"account":null,"requiresOpenaiAuth":true})", R"({})");
  // The first DaemonConnect's invocation id, its answer held; every later
  // one is accepted.
  struct Held {
    std::mutex mutex;
    std::optional<std::string> id;
  };
  auto held = std::make_shared<Held>();
  server_.AnswerInvocations("DaemonConnect", [held](const signalr::HubMessage& connect) {
    std::lock_guard lock(held->mutex);
    if (held->id) return std::optional<test_server::InvocationAnswer>(test_server::InvocationAnswer{});
    held->id = connect.invocation_id.value_or("");
    return std::optional<test_server::InvocationAnswer>();
  });
  const auto held_id = [held] {
    std::lock_guard lock(held->mutex);
    return held->id;
  };
  auto daemon = StartDaemon(std::nullopt, "500", "", "100");
  ASSERT_TRUE(WaitUntil([&] { return held_id().has_value(); }, testing_support::kDaemonConnectLimit)) << daemon->Text();
  // The start-up refresh's claim and answer: revision 5, shown while the
  // registration waits.
  ASSERT_TRUE(WaitUntil([&] { return CtlAccounts().find(R"("revision":5,)") != std::string::npos; },
                        testing_support::kDaemonEventLimit))
      << daemon->Text();
  server_.CompleteInvocation(
      *held_id(), test_server::InvocationAnswer{.error = "An unexpected error occurred invoking 'DaemonConnect' on the "
                                                         "server."});
  ASSERT_TRUE(daemon->WaitForLine("Connected and registered", testing_support::kDaemonConnectLimit)) << daemon->Text();
  EXPECT_TRUE(WaitForSentRevision(5)) << ServerAccounts() << "\n" << daemon->Text();
  // It came in the registration.
  std::string registration;
  for (const auto& m : server_.Records().messages) {
    if (m.message.target == "DaemonConnect") registration = m.record;
  }
  EXPECT_NE(registration.find(R"("revision":5,)"), std::string::npos) << registration;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// Registry edits that come within the send interval after a send reach the
// server as one trailing AccountsChanged, carrying the newest revision.
// A release build keeps its fixed ticks (a send at most every 30 s, a look
// at the registry every 2 s): the three edits still come well within one
// interval, and its trailing send within the test's patience.
TEST_F(AccountsDaemonTest, RegistryEditsWithinTheSendIntervalGoInOneTrailingSend) {
  const fs::path home = root_ / "codex-work";
  RegisterCodexAccount(home);
  ServeProbes(R"({"account":null,"requiresOpenaiAuth":true})", R"({})");
  // Polls a tenth of a second apart see the three edits in well under the
  // interval between two sends.
  auto daemon = StartDaemon(std::nullopt, "6000", "", "100");
  // The start-up refresh's claim and answer: revision 5, at the server.
  ASSERT_TRUE(WaitForSentRevision(5, testing_support::kDaemonConnectLimit))
      << daemon->Text() << "\nthe probes asked of the app-server:\n"
      << ReadText(Records() / "probe.log");
  // Past the registration, every send is the interval's.
  ASSERT_TRUE(daemon->WaitForLine("Connected and registered", testing_support::kDaemonEventLimit)) << daemon->Text();

  const AccountStore store(Accounts().string(), SystemAtomicWriteCalls());
  // Each edit is seen by a poll of its own.
  const auto relabel = [&](const std::string& label) {
    return store.Mutate([&](const AccountRegistry& loaded) {
      AccountRegistry next = loaded;
      next.accounts.at(0).label = label;
      next.accounts.at(0).label_set_by_user = true;
      return std::optional<AccountRegistry>(next);
    }) && WaitUntil([&] { return CtlAccounts().find(R"("label":")" + label + "\"") != std::string::npos; },
                    testing_support::kDaemonEventLimit);
  };
  // Revision 5 may have come in the registration, or in its AccountsChanged
  // outside the interval, with a trailing send armed before it still to
  // come: the interval the edits fall in starts at a send of an edit.
  ASSERT_TRUE(relabel("zero")) << daemon->Text();
  ASSERT_TRUE(WaitForSentRevision(6)) << daemon->Text();
  const size_t before = SentRevisions().size();
  for (const char* label : {"one", "two", "three"}) ASSERT_TRUE(relabel(label)) << label << "\n" << daemon->Text();
  ASSERT_TRUE(WaitUntil([&] { return SentRevisions().size() > before; }, testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::vector<int64_t> sent = SentRevisions();
  EXPECT_EQ(sent.at(before), 9) << "an edit was sent before the interval ended";
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// A registry file that reads as no registry (the JSON null with a line
// end, a number, an array, an empty or a cut-off file, an object without
// the revision and the accounts, an older revision) is unreadable: the
// accounts last shown stay, with a warning, and the server is never told
// of zero accounts; the next good registry is shown again.
TEST_F(AccountsDaemonTest, ADamagedRegistryKeepsTheAccountsLastShown) {
  if (const std::string why = testing_support::DebugTicksUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path home = root_ / "codex-work";
  RegisterCodexAccount(home);
  ServeProbes(R"({"account":null,"requiresOpenaiAuth":true})", R"({})");
  auto daemon = StartDaemon(std::nullopt, "500", "", "100");
  // The start-up refresh's claim and answer: revision 5, sent.
  ASSERT_TRUE(WaitForSentRevision(5, testing_support::kDaemonConnectLimit))
      << daemon->Text() << "\nthe probes asked of the app-server:\n"
      << ReadText(Records() / "probe.log");
  const auto replace = [&](const std::string& text) { ReplaceFile(Accounts() / "accounts.json", text); };
  const std::string warning =
      (Accounts() / "accounts.json").string() + " could not be read; keeping the last accounts snapshot";
  const auto warnings = [&] { return Occurrences(*daemon, warning); };
  // Also a registry without its revision and accounts, and one older than
  // the registry last shown.
  const char* damaged[] = {"null\n",
                           "null",
                           "42",
                           "[]",
                           "",
                           "{\"version\":1,\"revision\":9,\"accounts\":[",
                           "{\"version\":1}",
                           "{\"version\":1,\"revision\":2,\"accounts\":[]}"};
  int64_t revision = 10;
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    const size_t before = warnings();
    replace(text);
    ASSERT_TRUE(WaitUntil([&] { return warnings() > before; }, testing_support::kDaemonEventLimit)) << daemon->Text();
    const std::string shown = CtlAccounts();
    EXPECT_NE(shown.find(R"("id":"work")"), std::string::npos) << shown;
    // A good registry again: it is shown and sent.
    ++revision;
    replace(R"({"version":1,"revision":)" + std::to_string(revision) +
            R"(,"accounts":[{"id":"work","vendor":"Codex","directory":")" + home.string() + R"(","label":"work-)" +
            std::to_string(revision) + R"(","label_set_by_user":true,"added_at":"2026-01-02T03:04:05+00:00"}]})");
    ASSERT_TRUE(WaitForSentRevision(revision)) << daemon->Text();
  }
  for (const auto& m : server_.Records().messages) {
    if (m.message.target != "AccountsChanged" && m.message.target != "DaemonConnect") continue;
    EXPECT_EQ(m.record.find(R"("accounts":[])"), std::string::npos) << m.record;
    EXPECT_EQ(m.record.find(R"("revision":0,)"), std::string::npos) << m.record;
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// A reading rewritten with the same instants in another offset is no
// change: the accounts subscription is not told of it. An edit of the
// account's config.toml, made after the rewrite, shows that the daemon
// looked again: its probe runs, and the next snapshot is the one the
// probe's commits made.
TEST_F(AccountsDaemonTest, AReadingRewrittenInAnotherOffsetIsNoChange) {
  if (const std::string why = testing_support::DebugTicksUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path home = root_ / "codex-work";
  RegisterCodexAccount(home);
  const auto reading = [](const std::string& resets_at, const std::string& metadata_at) {
    return R"({"reading":{"generation":0,"windows":[{"limit_id":"codex","window_minutes":300,"used_percent":25,)"
           R"("resets_at":")" +
           resets_at +
           R"(","confirmed_at":null}],"plan":"pro","credits":null,"blocked":null,)"
           R"("metadata_at":")" +
           metadata_at + R"("},"sessions":[],"refresh_origins":[]})";
  };
  fs::create_directories(Accounts() / "readings");
  std::ofstream(Accounts() / "readings" / "work.json")
      << reading("2030-01-02T05:04:05+00:00", "2030-01-02T03:04:05+00:00");
  ServeProbes(R"({"account":null,"requiresOpenaiAuth":true})", R"({})");
  auto daemon = StartDaemon(std::nullopt, "500", "", "100");
  // The start-up refresh's claim and answer: revision 5.
  ASSERT_TRUE(WaitForSentRevision(5, testing_support::kDaemonConnectLimit))
      << daemon->Text() << "\nthe probes asked of the app-server:\n"
      << ReadText(Records() / "probe.log");
  const size_t probes = AccountProbes();

  testing_support::BlockingControlClient subscriber(Socket());
  ASSERT_TRUE(subscriber.Send(FrameType::kAccountsSubscribe, ""));
  std::optional<LocalFrame> first = subscriber.Read();
  ASSERT_TRUE(first) << daemon->Text();
  EXPECT_NE(first->text.find(R"("revision":5,)"), std::string::npos) << first->text;
  EXPECT_NE(first->text.find(R"("metadata_at":"2030-01-02T03:04:05+00:00")"), std::string::npos) << first->text;

  ReplaceFile(Accounts() / "readings" / "work.json", reading("2030-01-02T07:04:05+02:00", "2030-01-02T05:04:05+02:00"));
  std::ofstream(home / "config.toml") << "model = \"gpt-fake\"\n";
  ASSERT_TRUE(WaitUntil([&] { return AccountProbes() > probes; }, testing_support::kDaemonEventLimit))
      << daemon->Text();
  std::optional<LocalFrame> next = subscriber.Read();
  ASSERT_TRUE(next) << daemon->Text();
  EXPECT_EQ(next->text.find(R"("revision":5,)"), std::string::npos) << next->text;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// A damaged host identity is set aside and a new one made, with a warning
// naming the file, so the accounts are still published; a damaged reading
// file is warned about once, naming it, and again only once it is damaged
// anew.
TEST_F(AccountsDaemonTest, DamagedHostAndReadingFilesAreNamedInOneWarningEach) {
  const fs::path home = root_ / "codex-work";
  RegisterCodexAccount(home);
  std::ofstream(Accounts() / "host.json") << "null\n";
  fs::create_directories(Accounts() / "readings");
  const fs::path reading = Accounts() / "readings" / "work.json";
  std::ofstream(reading) << "{\"reading\":";
  ServeProbes(R"({"account":null,"requiresOpenaiAuth":true})", R"({})");
  auto daemon = StartDaemon(std::nullopt, "500", "", "100");
  const std::string shown = ShownOnceWorkIs();
  ASSERT_NE(shown.find(R"("id":"work")"), std::string::npos) << shown << daemon->Text();

  const std::vector<fs::path> aside = HostIdentitiesSetAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadText(aside[0]), "null\n");
  const std::string host = StoredHostId();
  EXPECT_NE(shown.find(R"("host_id":")" + host + "\""), std::string::npos) << shown;
  const auto count = [&](const std::string& fragment) { return Occurrences(*daemon, fragment); };
  EXPECT_EQ(count("The host identity " + (Accounts() / "host.json").string() + " could not be read"), 1u)
      << daemon->Text();
  const std::string unreadable = "The usage reading " + reading.string() + " could not be read";
  ASSERT_TRUE(WaitUntil([&] { return count(unreadable) == 1; }, testing_support::kDaemonEventLimit)) << daemon->Text();

  // Once the daemon has looked at every file again, the same damage is not
  // warned about twice.
  const AccountStore store(Accounts().string(), SystemAtomicWriteCalls());
  ASSERT_TRUE(store.Mutate([&](const AccountRegistry& loaded) {
    AccountRegistry next = loaded;
    next.accounts.at(0).label = "relabelled";
    next.accounts.at(0).label_set_by_user = true;
    return std::optional<AccountRegistry>(next);
  }));
  ASSERT_TRUE(WaitUntil([&] { return CtlAccounts().find(R"("label":"relabelled")") != std::string::npos; },
                        testing_support::kDaemonEventLimit));
  EXPECT_EQ(count(unreadable), 1u) << daemon->Text();
  ReplaceFile(reading, "[]");
  EXPECT_TRUE(WaitUntil([&] { return count(unreadable) == 2; }, testing_support::kDaemonEventLimit)) << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// A host identity that is no regular file, leads nowhere or cannot be read
// is set aside like a damaged one, with one warning naming it, and a new
// host id made, so the accounts are still published.
TEST_F(AccountsDaemonTest, AHostIdentityThatIsNoReadableFileIsSetAsideForANewOne) {
  const fs::path home = root_ / "codex-work";
  const fs::path host = Accounts() / "host.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    // Permissions do not bind root.
    bool binds_root = true;
  };
  const Case cases[] = {
      {"a directory", [&] { fs::create_directory(host); }},
      {"a dangling link", [&] { fs::create_symlink(root_ / "nowhere" / "host.json", host); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0); }},
      {"an unreadable file",
       [&] {
         std::ofstream(host) << R"({"host_id":"0123456789abcdef0123456789abcdef"})";
         fs::permissions(host, fs::perms::none, fs::perm_options::replace);
       },
       false},
  };
  ServeProbes(R"({"account":null,"requiresOpenaiAuth":true})", R"({})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.binds_root && ::geteuid() == 0) continue;
    fs::remove_all(Accounts());
    fs::remove_all(root_ / "daemons");
    RegisterCodexAccount(home);
    c.make();
    auto daemon = StartDaemon(std::nullopt, "500", "", "100");
    const std::string shown = ShownOnceWorkIs();
    ASSERT_NE(shown.find(R"("id":"work")"), std::string::npos) << shown << daemon->Text();
    EXPECT_EQ(HostIdentitiesSetAside().size(), 1u);
    const std::string made = StoredHostId();
    EXPECT_EQ(made.size(), 32u);
    EXPECT_NE(shown.find(R"("host_id":")" + made + "\""), std::string::npos) << shown;
    EXPECT_EQ(Occurrences(*daemon, "The host identity " + host.string() + " could not be read"), 1u) << daemon->Text();
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
  }
}

// A Claude Code agent of an account whose screen shows the usage-limit
// notice marks that account's reading blocked.
TEST_F(AccountsDaemonTest, AClaudeUsageLimitNoticeMarksTheAccountsReadingBlocked) {
  testing_support::GitSandbox sandbox;
  const fs::path repo = sandbox.InitRepo("repo");
  const fs::path directory = root_ / "claude-work";
  fs::create_directories(directory);
  fs::create_directories(Accounts());
  std::ofstream(Accounts() / "accounts.json") << R"({"version":1,"revision":1,"accounts":[)"
                                              << R"({"id":"work","vendor":"Claude","directory":")" << directory.string()
                                              << R"(","label":"claude-work","added_at":"2026-01-02T03:04:05+00:00"}]})";
  const fs::path claude = testing_support::FakeClaudeScript()
                              .AnswersVersion()
                              .Line("stty -echo\n")
                              .Line(
                                  "printf '\\033[2J\\033[H"
                                  " You have hit your usage limit \\302\\267 resets 3pm (UTC)\\r\\n\\r\\n"
                                  " What do you want to do?\\r\\n\\r\\n"
                                  " \\342\\235\\257 1. Stop and wait for limit to reset\\r\\n"
                                  "   2. Upgrade your plan\\r\\n'\n")
                              .UntilExit()
                              .Install(root_ / "claude-bin") /
                          "claude";
  ServeProbes(R"({"account":null,"requiresOpenaiAuth":true})", R"({})");
  test_server::LaunchAfterRegistration(server_, {.agent_id = "limited-agent",
                                                 .command_id = "cmd-limited",
                                                 .prompt = "hi",
                                                 .vendor = "claude",
                                                 .repo = repo.string(),
                                                 .members = {{"account_id", "\"work\""}}});
  auto daemon = StartDaemon(std::nullopt, "500", claude.string());
  const fs::path reading = Accounts() / "readings" / "work.json";
  std::string text;
  EXPECT_TRUE(WaitUntil(
      [&] {
        text = fs::exists(reading) ? ReadText(reading) : "";
        return text.find(R"("blocked":{"blocked_at":")") != std::string::npos;
      },
      testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << text << "\n"
      << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// The registry takes an account of any vendor. One of a vendor without an
// account layout of its own (here Cursor) is asked who is signed in through
// Claude Code's probe with its directory, and is shown not wired whatever
// its directory holds (here our Codex hook); a Codex account beside it is
// probed through Codex's app-server.
TEST_F(AccountsDaemonTest, AnAccountOfAVendorWithoutALayoutIsProbedThroughClaudeCodesProbe) {
  const fs::path cursor_directory = root_ / "cursor-work";
  const fs::path codex_home = root_ / "codex-work";
  RegisterCodexAccount(codex_home);
  fs::create_directories(cursor_directory);
  std::ofstream(cursor_directory / "hooks.json")
      << R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"drav hook --codex"}]}]}})";
  std::ofstream(Accounts() / "accounts.json", std::ios::trunc)
      << R"({"version":1,"revision":3,"accounts":[)"
      << R"({"id":"cursor","vendor":"Cursor","directory":")" << cursor_directory.string()
      << R"(","label":"cursor-work","added_at":"2026-01-02T03:04:05+00:00"},)"
      << R"({"id":"work","vendor":"Codex","directory":")" << codex_home.string()
      << R"(","label":"codex-work","added_at":"2026-01-02T03:04:05+00:00"}]})";
  const fs::path asked = Records() / "claude-auth.log";
  const fs::path claude =
      testing_support::FakeClaudeScript()
          .Line("printf '%s %s\\n' \"$*\" \"${CLAUDE_CONFIG_DIR-unset}\" >> '" + asked.string() + "'\n")
          .Line("printf '{\"loggedIn\":true,\"email\":\"cursor@example.com\"}\\n'\n")
          .Install(root_ / "claude-bin") /
      "claude";
  ServeProbes(R"({"account":{"type":"chatgpt","email":"codex@example.com","planType":"pro"},)"
              R"("workspaceRouting":{"chatgptAccountId":"acct-A"},"requiresOpenaiAuth":true})",
              R"({"accountId":"acct-A","rateLimits":{"primary":{"usedPercent":25,"windowDurationMins":300}}})");
  auto daemon = StartDaemon(std::nullopt, "500", claude.string());

  std::string shown;
  EXPECT_TRUE(WaitUntil(
      [&] {
        shown = CtlAccounts();
        return shown.find("cursor@example.com") != std::string::npos &&
               shown.find("codex@example.com") != std::string::npos;
      },
      testing_support::kDaemonEventLimit))
      << shown << "\n"
      << daemon->Text();
  EXPECT_NE(shown.find(R"("vendor":"cursor")"), std::string::npos) << shown;
  const size_t cursor_view = shown.find(R"("id":"cursor")");
  ASSERT_NE(cursor_view, std::string::npos) << shown;
  const size_t cursor_state = shown.find(R"("recording_state":)", cursor_view);
  ASSERT_NE(cursor_state, std::string::npos) << shown;
  EXPECT_EQ(shown.compare(cursor_state, 29, R"("recording_state":"not_wired")"), 0) << shown;
  // Start-up may ask the program its version too; the account is asked once.
  std::vector<std::string> auth_calls;
  std::istringstream calls(ReadText(asked));
  for (std::string line; std::getline(calls, line);) {
    if (line.starts_with("auth ")) auth_calls.push_back(line);
  }
  EXPECT_EQ(auth_calls, std::vector<std::string>{"auth status --json " + cursor_directory.string()});
  EXPECT_NE(ReadText(Records() / "probe.log").find("account/read"), std::string::npos);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

}  // namespace
}  // namespace drav
