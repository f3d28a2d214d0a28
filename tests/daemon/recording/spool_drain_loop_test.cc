/*
 * Runs single ticks of the spool drain loop against a loopback test server, then checks which
 * posts arrived and which spool files are left. The fixture builds the loop over scripted doubles:
 * one hands out a client with a chosen credential status, and three stand in for the parked-end
 * steps. On each tick the first of those steps appends a session end to the loop's own hook spool,
 * so there is something to deliver. The server has to be started before the loop is built, and the
 * loop before that step can be given its spool.
 */
#include "daemon/recording/spool_drain_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/http/curl_transport.h"
#include "tests/support/captured_log.h"
#include "tests/support/daemon_recorder_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/spool_drain_doubles.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

// The server client the tick asks for, with the status the test sets.
class ScriptedAuth final : public IBrindavalHttpClient {
 public:
  explicit ScriptedAuth(HttpClient client) : client_(std::move(client)) {}
  boost::asio::awaitable<Result<AuthAttempt>> AttemptAsync(HttpClientName name, CancelToken) override {
    names.push_back(std::string(HttpClientNameText(name)));
    AuthAttempt attempt;
    attempt.client = client_;
    // Read at each call, so a test can change the status between ticks. Lapsed credentials still
    // come back as a successful attempt; only the status tells them apart.
    attempt.status = status;
    co_return attempt;
  }
  HttpClient ForBackground() override { return client_; }

  AuthStatus status = AuthStatus::kOk;
  std::vector<std::string> names;

 private:
  HttpClient client_;
};

// A parked-end step that moves a session end into the hook spool, or fails.
class ScriptedParkedEnd final : public IParkedEndStep {
 public:
  boost::asio::awaitable<Result<void>> SpoolDueAsync(CancelToken) override {
    // Counted before the failure check, so a run that fails is counted too.
    ++runs;
    if (fails) co_return Error::Make("unreadable_parked_end", "a parked request could not be read");
    if (hooks) hooks->Append("s9", "session-end", R"({"session_id":"s9"})");
    co_return Result<void>();
  }
  int runs = 0;
  bool fails = false;
  // Not owned. While null, the step only counts its runs; the fixture sets it for `handed_` alone.
  const HookSpool* hooks = nullptr;
};

class SpoolDrainLoopTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_TRUE(server_.Start());
    // Files written during a test get the machine's time as their modification time, so the manual
    // clock starts there too and ages computed from it fit.
    clock_.SetUtcNow(SystemClock().UtcNow());
    loop_ = std::make_unique<SpoolDrainLoop>(clock_, ConfigRoot(root_.string()), server_.base_url(), auth_,
                                             ParkedEndSteps{handed_, span_closes_, pending_ends_}, cursor_, watch_,
                                             whats_done_, workspace_, TranscriptRoots({}), SystemAtomicWriteCalls(),
                                             LoggerFactory::Instance().CreateLogger("test"));
    // The spool belongs to the loop, so this can't be set before the loop exists.
    handed_.hooks = &loop_->hooks();
  }

  void Tick() { testing_support::RunOnLoop(io_, loop_->TickAsync(CancelToken())); }
  std::vector<std::string> Posts() { return server_.transcript_ingest().Targets(); }

  // A spool file last written `days` ago.
  std::string Aged(const std::string& directory, const std::string& name, int days) {
    std::filesystem::create_directories(directory);
    const std::string path = directory + "/" + name;
    std::ofstream(path) << "{}\n";
    // Counted back from the fixture's clock: 31 days is 744 hours before it.
    const auto then = std::chrono::system_clock::to_time_t(clock_.UtcNow() - std::chrono::hours(24 * days));
    utimbuf times{then, then};
    // Comes after the write, which would otherwise reset the modification time to now.
    EXPECT_EQ(::utime(path.c_str(), &times), 0);
    return path;
  }

  boost::asio::io_context io_;
  test_server::TestHubServer server_;
  testing_support::ManualClock clock_;
  // Its transport is built from `io_`, which therefore has to be declared earlier.
  ScriptedAuth auth_{HttpClient("test", std::make_shared<CurlTransport>(io_, TransportOptions{}))};
  ScriptedParkedEnd handed_;
  ScriptedParkedEnd span_closes_;
  ScriptedParkedEnd pending_ends_;
  testing_support::NoCursorMarkers cursor_;
  testing_support::NoHookPostWatch watch_;
  testing_support::NoWhatsDoneGenerator whats_done_;
  testing_support::NoWorkspaceSpool workspace_;
  // Declared last so that it is destroyed first, while the doubles it was built over still exist.
  std::unique_ptr<SpoolDrainLoop> loop_;
};

// What a tick does before delivery happens whatever the credentials say;
// delivery only with usable ones.
TEST_F(SpoolDrainLoopTest, LapsedCredentialsSkipDeliveryButNotExpiryOrParkedEnds) {
  const std::string partition = loop_->hooks().Partition().directory;
  const std::string old_entry = Aged(partition, "old.jsonl", 31);
  // As old as the entry above, yet expected to stay: age alone doesn't remove a lease file.
  const std::string old_lease = Aged(partition, ".drain-lease", 31);
  const std::string young = Aged(loop_->transcripts().Partition().directory, "young.keep", 29);
  const std::string old_transcript = Aged(loop_->transcripts().Partition().directory, "x.transcript.jsonl", 31);
  struct Case {
    AuthStatus status;
    bool delivers;
  };
  // The delivering status comes last, so the first four ticks leave a backlog for the fifth to
  // clear.
  for (const Case& c : {Case{AuthStatus::kExpired, false}, Case{AuthStatus::kNotAuthenticated, false},
                        Case{AuthStatus::kWrongServer, false}, Case{AuthStatus::kUnusableServerUrl, false},
                        Case{AuthStatus::kNoAuthRequired, true}}) {
    SCOPED_TRACE(AuthStatusName(c.status));
    auth_.status = c.status;
    Tick();
    // A backlog after a skipped delivery also shows that the parked-end step ran in that tick.
    EXPECT_EQ(loop_->hooks().HasBacklog("s9"), !c.delivers);
  }
  // Five ticks appended five session ends for "s9", but a single post is expected over all of
  // them.
  EXPECT_EQ(Posts(), (std::vector<std::string>{"POST /hooks/session-end"}));
  EXPECT_EQ(auth_.names, std::vector<std::string>(5, "brindaval-hook"));
  EXPECT_EQ(handed_.runs, 5);
  EXPECT_FALSE(std::filesystem::exists(old_entry));
  EXPECT_FALSE(std::filesystem::exists(old_transcript));
  EXPECT_TRUE(std::filesystem::exists(old_lease));
  EXPECT_TRUE(std::filesystem::exists(young));
}

// One unreadable parked request must not hold back every delivery.
TEST_F(SpoolDrainLoopTest, AFailingParkedEndStepIsLoggedAndDeliveryGoesOn) {
  // The middle step of the three fails: the one after it must still run, and the session end
  // appended by the one before it must still be posted.
  span_closes_.fails = true;
  testing_support::CapturedLog log;
  Tick();
  EXPECT_TRUE(log.Contains("Spool-drain tick faulted — continuing loop")) << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(pending_ends_.runs, 1);
  EXPECT_EQ(Posts(), (std::vector<std::string>{"POST /hooks/session-end"}));
}

}  // namespace
}  // namespace drav
