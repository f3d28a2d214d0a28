/*
 * Tests the fence that stops a daemon from admitting new work while it is being renamed. The first
 * fixture drives AdmissionFence directly: a hold is acquired, then committed, which writes a
 * marker file, or aborted. The second runs the same steps over a control socket, where the
 * connection owns the hold. A closed connection lifts a fence that was not committed, while a
 * committed one lasts until it is aborted or its lease ends. Lease times come from a manual clock,
 * so nothing here waits for a lease.
 */
#include "daemon/control/admission_fence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/clock.h"
#include "core/control/control_json.h"
#include "core/control/fence_messages.h"
#include "core/control/frame_io.h"
#include "core/fs/shared_read.h"
#include "daemon/control/admission_fence_ipc.h"
#include "daemon/control/control_connection.h"
#include "daemon/control/local_control_server.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/control_server_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using std::chrono::seconds;

constexpr char kInstance[] = "0123456789abcdef0123456789abcdef";

// A file that cannot be read gives an empty string, so callers that need to know whether the
// marker exists ask the filesystem.
std::string ReadText(const std::filesystem::path& path) {
  auto text = SharedFileText::ReadAllTextShared(path.string());
  return text ? *text : std::string();
}

void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class AdmissionFenceTest : public testing_support::ScratchDirTest {
 protected:
  // The box directory does not exist at first. A commit has to create it, and one test blocks that
  // by putting a file in its place.
  std::filesystem::path Marker() const { return root_ / "box" / "retiring.json"; }
  // Each call gives a separate fence on the same marker and clock, so a second call stands for a
  // restarted daemon.
  std::unique_ptr<AdmissionFence> Make() {
    return std::make_unique<AdmissionFence>(Marker().string(), kInstance, clock_, Logger("drav.Control.AdmissionFence"));
  }
  // This is 2027-01-15T08:00:00 UTC, the base for the marker times written out in the tests.
  testing_support::ManualClock clock_{std::chrono::system_clock::time_point(seconds(1'800'000'000))};
};

TEST_F(AdmissionFenceTest, ACommitFencesForTheLeaseAfterItsHoldClosesThenTheMarkerGoes) {
  testing_support::CapturedLog log;
  auto fence = Make();
  AdmissionFence::Hold hold;
  // The empty function means there is no further busy check. Holding alone already refuses new
  // work, before any commit.
  ASSERT_EQ(fence->TryAcquire({}, hold), FenceAcquireResult::kHeld);
  EXPECT_FALSE(fence->TryAdmit());
  // Moving on by 1.5 seconds shows that the marker records the time of the commit, not of the
  // acquire, and that it keeps the fraction.
  clock_.Advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(hold.Commit());
  EXPECT_EQ(ReadText(Marker()),
            std::string("{\"instance_id\":\"") + kInstance + "\",\"committed_at\":\"2027-01-15T08:00:01.5+00:00\"}");
  struct stat st {};
  ASSERT_EQ(::stat(Marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  hold.Close();

  // One second short of the lease the fence still stands, and at exactly the lease it is over, so
  // the end belongs to the open side.
  clock_.Advance(AdmissionFence::kLease - seconds(1));
  EXPECT_FALSE(fence->TryAdmit());
  // A daemon started within the lease is fenced by the marker alone.
  EXPECT_TRUE(Make()->IsFenced());
  clock_.Advance(seconds(1));
  EXPECT_TRUE(fence->TryAdmit());
  EXPECT_FALSE(std::filesystem::exists(Marker()));
  EXPECT_TRUE(log.Contains("Rename fence lease ended; admitting new work again"));
}

TEST_F(AdmissionFenceTest, TheLeaseEndDropsAHoldStillConnected) {
  auto fence = Make();
  AdmissionFence::Hold hold;
  ASSERT_EQ(fence->TryAcquire({}, hold), FenceAcquireResult::kHeld);
  ASSERT_TRUE(hold.Commit());
  clock_.Advance(AdmissionFence::kLease);
  // Once the lease is over the hold has lost its claim: it can neither commit again to extend the
  // fence nor abort it.
  EXPECT_FALSE(hold.Commit());
  EXPECT_FALSE(hold.Abort());
  EXPECT_FALSE(fence->IsFenced());
  EXPECT_FALSE(std::filesystem::exists(Marker()));
}

TEST_F(AdmissionFenceTest, AMarkerFoundAtStart) {
  const auto now = clock_.UtcNow();
  struct Case {
    const char* label;
    std::string text;
    bool fenced;
    bool kept;
    const char* warning;
  } cases[] = {
      {"live", "{\"instance_id\":\"x\",\"committed_at\":\"2027-01-15T07:59:00+00:00\"}", true, true,
       "Retiring marker committed at 2027-01-15T07:59:00+00:00 is live"},
      {"expired", "{\"instance_id\":\"x\",\"committed_at\":\"2027-01-15T07:58:00+00:00\"}", false, false, nullptr},
      {"no commit time", "{\"instance_id\":\"x\",\"committed_at\":null}", true, true,
       "Retiring marker unreadable (marker has no committed_at); starting fenced"},
      {"not json", "retiring", true, true, "starting fenced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A log for each case keeps a warning from an earlier marker from satisfying a later check.
    testing_support::CapturedLog log;
    std::filesystem::create_directories(Marker().parent_path());
    WriteText(Marker(), c.text);
    // An unreadable marker counts from its modification time.
    const auto mtime = SystemClock().UtcNow();
    // The search includes the opening quote of the value, so a null time does not match. Such
    // markers are aged by the file's real modification time, and the manual clock has to be moved
    // there or the two would be years apart.
    clock_.SetUtcNow(std::string_view(c.text).find("committed_at\":\"") != std::string_view::npos ? now : mtime);
    auto fence = Make();
    EXPECT_EQ(fence->IsFenced(), c.fenced);
    EXPECT_EQ(std::filesystem::exists(Marker()), c.kept);
    if (c.warning != nullptr) EXPECT_TRUE(log.Contains(c.warning));
    // Going one second beyond the lease covers small differences between the file time and the
    // time taken above.
    clock_.SetUtcNow(clock_.UtcNow() + AdmissionFence::kLease + seconds(1));
    EXPECT_FALSE(fence->IsFenced());
    EXPECT_FALSE(std::filesystem::exists(Marker()));
  }
}

TEST_F(AdmissionFenceTest, WorkInFlightOrBusyKeepsTheFenceFromBeingTaken) {
  auto fence = Make();
  AdmissionFence::Hold hold;
  {
    auto admitted = fence->TryAdmit();
    ASSERT_TRUE(admitted);
    AdmissionFence::Admission tracked = fence->Track();
    // Admitted and tracked work are counted together, and either kind is enough to make an acquire
    // busy.
    EXPECT_EQ(fence->InFlight(), 2);
    EXPECT_EQ(fence->TryAcquire({}, hold), FenceAcquireResult::kBusy);
    admitted->Release();
    // The second release has no effect: the count goes from 2 to 1, not to 0. The tracked work is
    // let go at the end of the block.
    admitted->Release();
    EXPECT_EQ(fence->InFlight(), 1);
  }
  EXPECT_EQ(fence->InFlight(), 0);
  // With nothing in flight the callback can still report the daemon busy, and the refused hold
  // stays empty.
  EXPECT_EQ(fence->TryAcquire([] { return true; }, hold), FenceAcquireResult::kBusy);
  EXPECT_FALSE(hold);
  ASSERT_EQ(fence->TryAcquire([] { return false; }, hold), FenceAcquireResult::kHeld);
  // Tracked work of an admitted job is counted even while fenced.
  EXPECT_EQ(fence->Track().operator bool(), true);
  AdmissionFence::Hold second;
  // A fence that is already held answers fenced rather than busy, so the caller can tell the two
  // refusals apart.
  EXPECT_EQ(fence->TryAcquire({}, second), FenceAcquireResult::kFenced);
}

TEST_F(AdmissionFenceTest, AMarkerThatCannotBeWrittenFailsTheCommitAndChangesNothing) {
  testing_support::CapturedLog log;
  auto fence = Make();
  // With a regular file at this path the marker's directory cannot be created, so the commit fails
  // on a real filesystem error.
  WriteText(root_ / "box", "a file where the marker's directory belongs");
  AdmissionFence::Hold hold;
  ASSERT_EQ(fence->TryAcquire({}, hold), FenceAcquireResult::kHeld);
  EXPECT_FALSE(hold.Commit());
  EXPECT_TRUE(log.Contains("Could not write the retiring marker"));
  // The failed commit leaves the hold in force, so it can still be aborted, and work is admitted
  // again at once.
  EXPECT_TRUE(hold.Abort());
  EXPECT_TRUE(fence->TryAdmit());
}

// The exchange through the control server on a real socket.
class AdmissionFenceIpcTest : public AdmissionFenceTest {
 protected:
  void SetUp() override {
    AdmissionFenceTest::SetUp();
    fence_ = Make();
    ipc_ = std::make_unique<AdmissionFenceIpc>("box", kInstance, *fence_, work_,
                                               Logger("drav.Control.AdmissionFenceIpc"));
    socket_ = std::make_unique<LocalControlSocket>((root_ / "box.sock").string());
    LocalControlServer::Options options;
    options.identity = {"1.2.3", "box", kInstance, false};
    // Only the acquire frame is routed. The handler gets the connection with it and reads the
    // later commit and abort frames itself.
    options.routes.AddText(FrameType::kAdmissionFenceAcquire,
                           [this](std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
                             return ipc_->HandleAcquireAsync(std::move(text), std::move(connection), std::move(token));
                           });
    server_ = std::make_unique<LocalControlServer>(io_.get_executor(), *socket_, nullptr, std::move(options), restart_,
                                                   resumer_, Logger("drav.Control.LocalControlServer"));
    // The flag is set before the failure is reported, so TearDown does not wait for a server that
    // ended with an exception.
    asio::co_spawn(io_, server_->RunAsync(stopping_.Token()), [this](std::exception_ptr failure) {
      run_ended_ = true;
      testing_support::FailTestOnException{"control server"}(failure);
    });
  }

  void TearDown() override {
    // Clients go first so that their connections end, then the server is told to stop. The loop
    // must then run until the server's coroutine has finished, because its completion handler
    // writes to this fixture.
    clients_.clear();
    stopping_.Cancel();
    (void)testing_support::AwaitInTest(io_, [](LocalControlServer& s) -> asio::awaitable<int> {
      co_await s.StopAsync();
      co_return 0;
    }(*server_));
    testing_support::WaitUntil(
        io_, [this] { return run_ended_; }, std::chrono::seconds(2));
    AdmissionFenceTest::TearDown();
  }

  // A new client connection; its index for Send.
  size_t Connect() {
    // The path is a parameter because a coroutine keeps its parameters in its own frame, whereas
    // captures stay in the lambda object.
    auto socket = testing_support::AwaitInTest(io_, [](std::string path) -> asio::awaitable<std::shared_ptr<stream_protocol::socket>> {
      auto s = std::make_shared<stream_protocol::socket>(co_await asio::this_coro::executor);
      co_await s->async_connect(stream_protocol::endpoint(path), asio::use_awaitable);
      co_return s;
    }(socket_->Path()));
    // Sockets are only appended, so an index stays valid until TearDown, even after a hangup.
    clients_.push_back(*socket);
    return clients_.size() - 1;
  }

  // Sends one frame and reads the reply: "held", "fenced", ... or "closed"
  // when the server ended the connection instead.
  std::string Send(size_t client, FrameType type, std::string text) {
    auto reply = testing_support::AwaitInTest(
        io_, [](stream_protocol::socket& s, LocalFrame frame) -> asio::awaitable<std::string> {
          (void)co_await FrameIo::Write(s, frame);
          auto read = co_await FrameIo::Read(s);
          // Both a read error and a clean end of the stream count as closed here.
          if (!read || !*read) co_return std::string("closed");
          EXPECT_EQ((*read)->type, FrameType::kAdmissionFenceAck);
          auto ack = ReadControlMessage<AdmissionFenceAckDto>((*read)->text);
          if (!ack || !*ack) co_return "unreadable " + (*read)->text;
          EXPECT_EQ((*ack)->pid, ::getpid());
          EXPECT_EQ((*ack)->instance_id, kInstance);
          // An acknowledgement carries either a reason or a state, never both or neither. The
          // return below relies on this when it picks one by the ok flag.
          EXPECT_NE((*ack)->reason.has_value(), (*ack)->state.has_value());
          co_return (*ack)->ok ? *(*ack)->state : *(*ack)->reason;
        }(*clients_[client], LocalFrame::Text(type, std::move(text))));
    return reply.value_or("no answer");
  }
  std::string Acquire(size_t client, std::string name = "box") {
    return Send(client, FrameType::kAdmissionFenceAcquire,
                WriteControlMessage(AdmissionFenceAcquireDto{.expected_name = std::move(name)}));
  }
  // True once the server has closed the client's connection.
  bool ClosedByServer(size_t client) {
    auto read = testing_support::AwaitInTest(io_, [](stream_protocol::socket& s) -> asio::awaitable<bool> {
      auto frame = co_await FrameIo::Read(s);
      // Only a clean end counts: the read succeeds but brings no frame. A read error or a frame
      // gives false.
      co_return frame && !*frame;
    }(*clients_[client]));
    return read.value_or(false);
  }
  // Closes the client's side and waits until the server has let its hold go.
  void Hangup(size_t client) {
    // The server lets go of a hold some time after the socket closes, and its log line is the sign
    // that it has. Lines are counted because earlier hangups in the same test leave theirs in the
    // log.
    const auto closed = [this] {
      size_t n = 0;
      for (const auto& text : log_.Texts()) n += text.find("Rename fence connection closed") != std::string::npos;
      return n;
    };
    // The count must be taken before the close, or the line could already be included and the wait
    // would never end.
    const size_t before = closed();
    clients_[client]->close();
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      // Server and test share one thread, so the server only gets on while the test runs the loop.
      // Polling runs what is ready without blocking.
      io_.poll();
      return closed() > before;
    }));
  }

  testing_support::CapturedLog log_;
  // Members are destroyed in reverse order, so the loop outlives the server and the sockets that
  // use it.
  asio::io_context io_;
  std::unique_ptr<AdmissionFence> fence_;
  std::unique_ptr<AdmissionFenceIpc> ipc_;
  struct FlagWork final : IUncountedWork {
    bool Busy() const override { return busy; }
    bool busy = false;
  };
  Shared<FlagWork> work_ = MakeShared<FlagWork>();
  // This refers into the work object above and must stay declared after it. Setting it makes the
  // next acquire see a busy daemon.
  bool& busy_ = work_->busy;
  std::unique_ptr<LocalControlSocket> socket_;
  // The server's restart and resume requests, which these tests do not send.
  testing_support::FakeRestart restart_;
  testing_support::FakeResumer resumer_;
  std::unique_ptr<LocalControlServer> server_;
  CancelSource stopping_;
  bool run_ended_ = false;
  std::vector<std::shared_ptr<stream_protocol::socket>> clients_;
};

TEST_F(AdmissionFenceIpcTest, RefusedAcquiresEndTheExchange) {
  struct Case {
    const char* label;
    std::string text;
    bool busy;
    const char* reply;
  } cases[] = {
      {"not json", "{", false, "malformed"},
      {"json null", "null", false, "malformed"},
      {"no name", "{}", false, "identity_mismatch"},
      {"name in another case", "{\"expected_name\":\"Box\"}", false, "identity_mismatch"},
      {"busy", "{\"expected_name\":\"box\"}", true, "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    busy_ = c.busy;
    const size_t client = Connect();
    EXPECT_EQ(Send(client, FrameType::kAdmissionFenceAcquire, c.text), c.reply);
    EXPECT_TRUE(ClosedByServer(client));
  }
  // None of the refusals may leave the fence taken, or the daemon would stop admitting work for
  // nothing.
  EXPECT_FALSE(fence_->IsFenced());
}

TEST_F(AdmissionFenceIpcTest, AHoldRefusesOthersUntilItsConnectionCloses) {
  const size_t first = Connect();
  EXPECT_EQ(Acquire(first), "held");
  EXPECT_FALSE(fence_->TryAdmit());
  const size_t second = Connect();
  // The hold belongs to the first connection, so a correct request on another one is still
  // refused.
  EXPECT_EQ(Acquire(second), "fenced");
  // A frame the hold does not understand leaves it in place.
  EXPECT_EQ(Acquire(first), "malformed");
  EXPECT_EQ(Send(first, FrameType::kHello, "{}"), "malformed");
  EXPECT_TRUE(fence_->IsFenced());
  Hangup(first);
  EXPECT_FALSE(fence_->IsFenced());
  // A new acquire succeeds without any change of the clock, because an uncommitted hold leaves no
  // lease behind.
  EXPECT_EQ(Acquire(Connect()), "held");
}

TEST_F(AdmissionFenceIpcTest, CommitWritesOnceAndAbortDeletesTheMarkerAndEndsTheExchange) {
  const size_t client = Connect();
  ASSERT_EQ(Acquire(client), "held");
  EXPECT_EQ(Send(client, FrameType::kAdmissionFenceCommit, ""), "committed");
  const std::string written = ReadText(Marker());
  // A marker written again would now carry a time five seconds later, so the comparison below
  // would notice it. The repeated commit is still answered as committed.
  clock_.Advance(seconds(5));
  EXPECT_EQ(Send(client, FrameType::kAdmissionFenceCommit, "ignored"), "committed");
  EXPECT_EQ(ReadText(Marker()), written);
  // An abort works after a commit too, and lifts the fence without waiting for the lease.
  EXPECT_EQ(Send(client, FrameType::kAdmissionFenceAbort, ""), "aborted");
  EXPECT_TRUE(ClosedByServer(client));
  EXPECT_FALSE(std::filesystem::exists(Marker()));
  EXPECT_TRUE(fence_->TryAdmit());
}

TEST_F(AdmissionFenceIpcTest, ACommittedFenceOutlivesItsConnectionForTheLease) {
  const size_t client = Connect();
  ASSERT_EQ(Acquire(client), "held");
  ASSERT_EQ(Send(client, FrameType::kAdmissionFenceCommit, ""), "committed");
  // Closing ends the connection's hold but not the committed fence, which the next acquire still
  // meets.
  Hangup(client);
  EXPECT_EQ(Acquire(Connect()), "fenced");
  clock_.Advance(AdmissionFence::kLease);
  // The same daemon accepts a new acquire once the lease has run out, with no restart in between.
  EXPECT_EQ(Acquire(Connect()), "held");
  EXPECT_FALSE(std::filesystem::exists(Marker()));
}

}  // namespace
}  // namespace drav
