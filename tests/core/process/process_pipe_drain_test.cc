/*
 * Checks how a drain turns a descriptor's bytes into text, under a cap on characters, and how it
 * ends. Start takes over the descriptor and gives back either a future for the text or an error
 * naming the refused kind. While a test holds the write end of a pipe, the drain ends only once
 * that end is closed or a stop is requested, so one of these has to come before Finish.
 */
#include "core/process/process_pipe_drain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/process/process_spawn.h"
#include "tests/support/process_test_util.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::WaitFor;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe MakePipe() {
  int fds[2];
  // Without O_CLOEXEC a child spawned meanwhile could hold a copy of the write end, and the reader
  // would not see end of file while it lived.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void Write(const UniqueFd& fd, std::string_view bytes) { ASSERT_EQ(WriteAll(fd.get(), bytes), 0); }

// True once the reader has taken everything written so far.
bool PipeEmpty(const UniqueFd& write_end) {
  int queued = 0;
  return ioctl(write_end.get(), FIONREAD, &queued) == 0 && queued == 0;
}

std::string Finish(std::future<std::string>& text) {
  // A bare get() would block for ever on a stuck drain; this bounds the wait and reports the
  // failure.
  if (text.wait_for(testing_support::kProcessTestDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the drain did not end";
    return {};
  }
  return text.get();
}

std::string DrainAll(std::string_view bytes, int32_t cap) {
  Pipe pipe = MakePipe();
  // Reading starts before the write, so input larger than the pipe's buffer would not block the
  // test.
  auto text = ProcessPipeDrain::Start(std::move(pipe.read_end), cap, {});
  EXPECT_TRUE(text.has_value());
  if (!text) return {};
  Write(pipe.write_end, bytes);
  pipe.write_end.Reset();
  return Finish(*text);
}

TEST(ProcessPipeDrainTest, DecodesAndCaps) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t cap;
    std::string text;
  };
  // The second input has 8 characters; cap 7 drops only the "!", as the emoji counts once though
  // it takes four bytes. A stray FF and a C3 cut off by the end each become one U+FFFD, while ED
  // A0 80 becomes three, one per byte. The literal is split before the b because the hex escape
  // would swallow it.
  const std::vector<Case> cases = {
      {"plain", "hello", 100, "hello"},
      {"cap counts characters", "h\xC3\xA9llo \xF0\x9F\x98\x80!", 7, "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"zero cap", "hello", 0, ""},
      {"leading mark dropped, later one kept", "\xEF\xBB\xBFhi\xEF\xBB\xBF", 100, "hi\xEF\xBB\xBF"},
      {"invalid bytes replaced", "a\xFF" "b\xC3", 100, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"surrogate encoding replaced", "\xED\xA0\x80", 100, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(DrainAll(c.bytes, c.cap), c.text) << c.name;
}

// A character split between two reads is joined, and a mark split the same
// way is still recognised as leading.
TEST(ProcessPipeDrainTest, JoinsSequencesSplitAcrossReads) {
  Pipe pipe = MakePipe();
  auto text = ProcessPipeDrain::Start(std::move(pipe.read_end), 100, {});
  ASSERT_TRUE(text.has_value());
  for (std::string_view part : {"\xEF", "\xBB\xBF\xC3", "\xA9!"}) {
    Write(pipe.write_end, part);
    // Each part must be read before the next is written, or the pipe could merge them. The mark EF
    // BB BF is split after its first byte, and C3 A9 between the second and third parts.
    ASSERT_TRUE(WaitFor([&] { return PipeEmpty(pipe.write_end); }));
  }
  pipe.write_end.Reset();
  EXPECT_EQ(Finish(*text), "\xC3\xA9!");
}

TEST(ProcessPipeDrainTest, ChildWritingFarPastTheCapNeverBlocks) {
  auto child = SpawnChild({"/bin/sh", {"-c", "yes abcdefghi | head -c 1048576"}, ChildEnvironment({}), ""});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto text = ProcessPipeDrain::Start(std::move(child->stdout_read), 10, {});
  ASSERT_TRUE(text.has_value());
  // The cap is exactly the first line, nine letters and a newline. A drain that quit reading there
  // would leave the child blocked on a full pipe or ended by SIGPIPE.
  EXPECT_EQ(Finish(*text), "abcdefghi\n");
  int status = 0;
  ASSERT_EQ(waitpid(child->pid, &status, 0), child->pid);
  // The shell's status is that of head, the last command in the pipeline, so 0 means the whole
  // megabyte was written.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcessPipeDrainTest, StopEndsADrainWhosePipeStaysOpen) {
  Pipe pipe = MakePipe();
  std::stop_source stop;
  auto text = ProcessPipeDrain::Start(std::move(pipe.read_end), 100, stop.get_token());
  ASSERT_TRUE(text.has_value());
  Write(pipe.write_end, "before");
  ASSERT_TRUE(WaitFor([&] { return PipeEmpty(pipe.write_end); }));
  stop.request_stop();
  EXPECT_EQ(Finish(*text), "before");
}

// After a stop only what is readable at once is taken, still under the cap.
TEST(ProcessPipeDrainTest, StopTakesWhatIsAlreadyReadable) {
  for (const auto& [cap, expected] : std::vector<std::pair<int32_t, std::string>>{{100, "pending"}, {4, "pend"}}) {
    Pipe pipe = MakePipe();
    // This fits the pipe's buffer, so writing with no reader yet does not block.
    Write(pipe.write_end, "pending");
    std::stop_source stop;
    stop.request_stop();
    auto text = ProcessPipeDrain::Start(std::move(pipe.read_end), cap, stop.get_token());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(Finish(*text), expected);
  }
}

TEST(ProcessPipeDrainTest, ReadsARegularFile) {
  testing_support::TempDir dir;
  testing_support::WriteText(dir / "out.txt", "from a file");
  UniqueFd fd(open((dir / "out.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto text = ProcessPipeDrain::Start(std::move(fd), 100, {});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(Finish(*text), "from a file");
}

TEST(ProcessPipeDrainTest, RefusesOtherDescriptorKinds) {
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  UniqueFd other(sockets[1]);
  testing_support::TempDir dir;
  struct Case {
    UniqueFd fd;
    std::string kind;
  };
  std::vector<Case> cases;
  cases.push_back({UniqueFd(sockets[0]), "socket"});
  cases.push_back({UniqueFd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "directory"});
  cases.push_back({UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)), "character device"});
  for (Case& c : cases) {
    // A failed open must not pass for a refusal by kind.
    ASSERT_TRUE(c.fd.valid()) << c.kind;
    auto text = ProcessPipeDrain::Start(std::move(c.fd), 100, {});
    ASSERT_FALSE(text.has_value()) << c.kind;
    EXPECT_NE(text.error().find(c.kind), std::string::npos) << text.error();
  }
}

}  // namespace
}  // namespace drav
