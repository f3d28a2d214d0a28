/*
 * Drives the server side of title handling, and the wrapper that blocks vendor titles of disabled
 * sessions, against a local test hub over a curl transport. Each case steers the answer from one
 * side (a scripted route, the hub's title mode or the status held by the credentials double), then
 * checks both the returned result and the requests that reached the hub. One io_context carries
 * the transport and every awaited call, so a test reads as straight-line code. The credentials
 * double is shared with the port, so a status changed in mid-test takes effect on the port's next
 * call.
 */
#include "daemon/orchestrator/reports/session_title_port.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/harness/disabled_sessions.h"
#include "core/http/curl_transport.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

// The canonical form: lower case with hyphens. SummaryPath() spells the same id without hyphens
// and the push test spells it in upper case, so a new value has to be changed in all three places.
constexpr char kPortSession[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

class TitleServerPortTest : public testing_support::ScratchDirTest {
 protected:
  // The port is given the server's base URL, so it is built only after Start() has succeeded.
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_TRUE(server_.Start());
    auth_->status = AuthStatus::kOk;
    // A server URL ending in "/" still gives one "/" before each route.
    port_.emplace(auth_, server_.base_url() + "//", SystemClock());
  }
  // The summary is asked for under the id's 32-digit form.
  std::string SummaryPath() const { return "/api/sessions/3f2504e04f8911d39a0c0305e82c3301/summary"; }
  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    // The task has to run on the io_context that the transport was built on, since its transfers
    // complete there.
    return testing_support::RunOnLoop(io_, std::move(task));
  }

  // Declared first because the transport inside auth_ is built on it; reverse destruction then
  // lets io_ outlive the port, the credentials and the server.
  boost::asio::io_context io_;
  test_server::TestHubServer server_;
  Shared<testing_support::FixedHttpClient> auth_ = MakeShared<testing_support::FixedHttpClient>(
      HttpClient("test", std::make_shared<CurlTransport>(io_, TransportOptions{})));
  // Empty until SetUp() fills it.
  std::optional<TitleServerPort> port_;
};

// The server's title by the summary's status; every read uses the hook
// client's credentials.
TEST_F(TitleServerPortTest, TheServersTitleIsReadFromTheSessionSummary) {
  // A set failure is the expected error message, and title is then not looked at.
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> title;
    std::optional<std::string> failure;
  };
  // Having no title is not an error: a 200 without the field and a 404 both succeed with nullopt.
  // A 500 or an unreadable body fails instead, which a caller must be able to tell from "no
  // title".
  const std::vector<Case> cases = {
      {200, std::string(R"({"session_id":")") + kPortSession + R"(","title":"Server title"})", "Server title",
       std::nullopt},
      {200, std::string(R"({"session_id":")") + kPortSession + R"("})", std::nullopt, std::nullopt},
      {404, "", std::nullopt, std::nullopt},
      {500, "", std::nullopt, "session summary read failed: 500"},
      {200, "not json", std::nullopt, "session summary body unreadable"},
  };
  for (const Case& c : cases) {
    // Scripted anew for each case on the same path, while the request log keeps growing across the
    // cases.
    server_.eval_routes().Script("GET", SummaryPath(), {{c.status, c.body}});
    Result<std::optional<std::string>> read = Run(port_->GetTitleAsync(kPortSession, CancelToken()));
    if (c.failure) {
      ASSERT_FALSE(read) << c.status << " " << c.body;
      EXPECT_EQ(read.error().message, *c.failure);
    } else {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, c.title) << c.status << " " << c.body;
    }
  }
  // Five cases give exactly five requests, so a failed read, even the 500, is not retried within
  // the call.
  EXPECT_EQ(server_.eval_routes().Requests("GET", SummaryPath()).size(), cases.size());
  EXPECT_EQ(auth_->names, std::vector<std::string>(cases.size(), "brindaval-hook"));
}

// Ids that cannot name a session ask nothing; missing credentials fail a
// read, fail a push and make a rename "unauthenticated".
TEST_F(TitleServerPortTest, UnusableIdsAndCredentialsAskTheServerNothing) {
  // A push for such an id reports kPosted although nothing was sent. TitleResolveLoop counts that
  // outcome as settled, so it does not repeat the push on every tick.
  for (const std::string id : {"", ".", ".."}) {
    EXPECT_EQ(*Run(port_->GetTitleAsync(id, CancelToken())), std::nullopt) << id;
    EXPECT_EQ(*Run(port_->PushTitleAsync(id, HarnessTitlePost{.title = "T"}, CancelToken())),
              HarnessTitleOutcome::kPosted)
        << id;
    EXPECT_EQ(Run(port_->RenameAsync(id, "T", CancelToken()))->reason, "not_found") << id;
  }
  // The ids are turned away before credentials are even asked for.
  EXPECT_TRUE(auth_->names.empty());

  auth_->status = AuthStatus::kExpired;
  Result<std::optional<std::string>> read = Run(port_->GetTitleAsync(kPortSession, CancelToken()));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "server auth unavailable: Expired");
  // The push succeeds as a call and carries kFailed as its outcome, one that TitleResolveLoop
  // tries again on its next tick.
  EXPECT_EQ(*Run(port_->PushTitleAsync(kPortSession, HarnessTitlePost{.title = "T"}, CancelToken())),
            HarnessTitleOutcome::kFailed);
  EXPECT_EQ(*Run(port_->RenameAsync(kPortSession, "T", CancelToken())),
            (TitleRenameOutcome{.applied = false, .title = std::nullopt, .reason = "unauthenticated"}));
  EXPECT_TRUE(server_.session_titles().Requests().empty());
  EXPECT_TRUE(server_.session_links().HarnessTitles().empty());
}

// A native title reaches the harness-title hook under the canonical id; a
// rename the agent-title hook, answered by its status.
TEST_F(TitleServerPortTest, PushesAndRenamesReachTheirHooks) {
  const std::string upper = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  // The test server knows no session: its answer comes back unchanged.
  EXPECT_EQ(*Run(port_->PushTitleAsync(upper, HarnessTitlePost{.title = "Vendor"}, CancelToken())),
            HarnessTitleOutcome::kSessionNotFound);
  const std::vector<test_server::SideWorkRequest> titles = server_.session_links().HarnessTitles();
  ASSERT_EQ(titles.size(), 1u);
  // Finding the lower-case id in the body shows that the port rewrote the upper-case one before
  // sending.
  EXPECT_NE(titles[0].body.find(kPortSession), std::string::npos) << titles[0].body;

  EXPECT_EQ(*Run(port_->RenameAsync(upper, "T", CancelToken())),
            (TitleRenameOutcome{.applied = true, .title = "T", .reason = std::nullopt}));
  // The order of the renames matters: "U" is refused and the outcome carries "T", the title that
  // the first rename applied.
  server_.session_titles().SetMode(test_server::TestSessionTitles::Mode::kRefuse);
  EXPECT_EQ(*Run(port_->RenameAsync(upper, "U", CancelToken())),
            (TitleRenameOutcome{.applied = false, .title = "T", .reason = "refused"}));
  server_.session_titles().SetMode(test_server::TestSessionTitles::Mode::kNotOwned);
  EXPECT_EQ(*Run(port_->RenameAsync(upper, "V", CancelToken())),
            (TitleRenameOutcome{.applied = false, .title = std::nullopt, .reason = "not_owned"}));
  // Refused renames were sent too, hence three requests; only the first is compared field by
  // field.
  const std::vector<test_server::SessionRenameRequest> sent = server_.session_titles().Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (test_server::SessionRenameRequest{kPortSession, "T", true}));
}

// A session its person disabled gets no vendor title posted, settled as
// refused; reads and renames pass.
TEST_F(TitleServerPortTest, ADisabledSessionsVendorTitleIsNeverPosted) {
  const ConfigRoot config((root_ / "config").string());
  // The mark has to exist under the same config root that TitleHooks reads, here inside the
  // scratch directory.
  ASSERT_TRUE(DisabledSessions::Mark(kPortSession, config));
  DisabledSessionTitles titles(MakeShared<TitleServerPort>(auth_, server_.base_url(), SystemClock()),
                               TitleHooks(config));
  // kRefused counts as settled for TitleResolveLoop, so a disabled session's title is not offered
  // again on each tick.
  EXPECT_EQ(*Run(titles.PushTitleAsync(kPortSession, HarnessTitlePost{.title = "Vendor"}, CancelToken())),
            HarnessTitleOutcome::kRefused);
  EXPECT_TRUE(server_.session_links().HarnessTitles().empty());
  EXPECT_TRUE(Run(titles.RenameAsync(kPortSession, "Mine", CancelToken()))->applied);
  // Another session's title goes to the server.
  (void)Run(titles.PushTitleAsync("another", HarnessTitlePost{.title = "Vendor"}, CancelToken()));
  // The count going from zero to one shows that the block is per session; the push's own outcome
  // does not matter here.
  EXPECT_EQ(server_.session_links().HarnessTitles().size(), 1u);
}

}  // namespace
}  // namespace drav
