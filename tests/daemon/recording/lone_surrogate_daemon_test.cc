// Transcript lines whose strings hold a lone UTF-16 surrogate escape, as a
// JavaScript program writes a string cut between the two halves of a pair,
// recorded by the built daemon (DRAV_DAEMON_RECORDING=1) for Claude Code and
// the Copilot CLI, on the raw route and on the canonical one: each line
// arrives as its vendor wrote it, with the lone half read as U+FFFD, and
// none is replaced by a capture-loss record.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/async/clock.h"
#include "core/base/round_trip_time.h"
#include "core/base/utf8.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::TerminalRecordingSession;
using testing_support::TerminalTranscript;

constexpr char kLoneSurrogateSession[] = "6c7d8e9f0a1b4c2d9e3f4a5b6c7d8e91";
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// A text cut after the high half of U+1F600, one that starts with the low
// half alone, and a high half followed by an escape that is no low half; each
// with the text a reader that reads the lone half as U+FFFD gives.
struct CutText {
  std::string escaped;
  std::string read;
};
const std::vector<CutText>& CutTexts() {
  static const std::vector<CutText> texts{
      {R"(output cut here: \ud83d)", std::string("output cut here: ") + kReplacement},
      {R"(\ude00 starts the rest)", std::string(kReplacement) + " starts the rest"},
      {R"(half \ud83d\u0041 then a letter)", std::string("half ") + kReplacement + "A then a letter"},
  };
  return texts;
}

std::string CopilotLine(const std::string& type, const std::string& id, const std::string& data) {
  return R"({"type":")" + type + R"(","id":")" + id + R"(","timestamp":")" +
         FormatRoundTripUtc(SystemClock().UtcNow()) + R"(","data":)" + data + "}";
}

// A vendor's transcript: a plain first line, then one line per cut text
// (`holding` gives the line for a text as written), then a plain last line.
struct VendorTranscript {
  std::string name;
  std::function<TerminalTranscript(const fs::path& root, std::vector<std::string> lines)> transcript;
  std::function<std::map<std::string, std::optional<std::string>>(const fs::path& root)> env;
  std::string first;
  std::function<std::string(const std::string& text, size_t index)> holding;
  std::string last;
};

std::vector<VendorTranscript> Vendors() {
  return {
      {"claude",
       [](const fs::path& at, std::vector<std::string> lines) {
         return TerminalTranscript::Claude(at, kLoneSurrogateSession, std::move(lines));
       },
       [](const fs::path& root) -> std::map<std::string, std::optional<std::string>> {
         return {{"CLAUDE_CONFIG_DIR", (root / "home" / ".claude").string()}};
       },
       R"({"type":"user","message":{"role":"user","content":"run the tool"}})",
       [](const std::string& text, size_t index) {
         const std::string id = "toolu_" + std::to_string(index);
         return index % 2 == 0
                    ? R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
                          id + R"(","content":")" + text + R"("}]}})"
                    : R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text + R"("}]}})";
       },
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})"},
      {"copilot",
       [](const fs::path& at, std::vector<std::string> lines) {
         return TerminalTranscript("copilot",
                                   at / "home" / ".copilot" / "session-state" / kLoneSurrogateSession / "events.jsonl",
                                   std::move(lines));
       },
       [](const fs::path& root) -> std::map<std::string, std::optional<std::string>> {
         return {{"COPILOT_HOME", (root / "home" / ".copilot").string()}};
       },
       CopilotLine("user.message", "u-1", R"({"content":"run the tool"})"),
       [](const std::string& text, size_t index) {
         return CopilotLine("assistant.message", "a-" + std::to_string(index), R"({"content":")" + text + R"("})");
       },
       CopilotLine("assistant.message", "a-last", R"({"content":"done"})")},
  };
}

std::string Replaced(std::string line) {
  for (const CutText& text : CutTexts()) {
    for (size_t at = line.find(text.escaped); at != std::string::npos; at = line.find(text.escaped, at)) {
      line.replace(at, text.escaped.size(), text.read);
      at += text.read.size();
    }
  }
  return line;
}

class LoneSurrogateDaemonTest : public testing_support::ScratchDirTest {};

// The type a line names at its top ("user", "assistant.message").
std::string TypeOf(const std::string& line) {
  return std::string(boost::json::parse(line).as_object().at("type").as_string());
}

TEST_F(LoneSurrogateDaemonTest, LinesWithALoneSurrogateEscapeArriveWithTheReplacementCharacter) {
  constexpr char kRaw[] = "SendTranscriptBatch2";
  constexpr char kCanonical[] = "SendCanonicalBatch";
  // Claude Code's lines take the canonical route when the server offers it;
  // the Copilot CLI's go raw even then.
  const struct {
    size_t vendor;
    test_server::CapabilityAnswer offered;
    std::string method;
  } cases[] = {
      {0, test_server::CapabilityAnswer::kRawOnly, kRaw},
      {0, test_server::CapabilityAnswer::kCanonical, kCanonical},
      {1, test_server::CapabilityAnswer::kCanonical, kRaw},
  };
  const std::vector<VendorTranscript> vendors = Vendors();
  for (const auto& c : cases) {
    const VendorTranscript& vendor = vendors[c.vendor];
    SCOPED_TRACE(vendor.name + " through " + c.method);
    const fs::path root = root_ / (vendor.name + "-" + c.method);
    std::vector<std::string> lines{vendor.first};
    for (size_t i = 0; i < CutTexts().size(); ++i) lines.push_back(vendor.holding(CutTexts()[i].escaped, i));
    lines.push_back(vendor.last);

    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    test_server::TestRecordingHub hub(server);
    hub.SetCapabilities(c.offered);
    TerminalRecordingSession session(root, kLoneSurrogateSession, vendor.transcript(root, lines));
    DaemonProcess daemon(testing_support::RecordingDaemonOptions(root, server.base_url(), "rec", vendor.env(root)));
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit))
        << daemon.Text();
    ASSERT_EQ(TerminalRecordingSession::AskOnceDecided((root / "daemons" / "rec.sock").string(),
                                                       session.Request(server.base_url())),
              "recording")
        << daemon.Text();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kLoneSurrogateSession).size() == lines.size(); },
                                           testing_support::kDaemonEventLimit))
        << daemon.Text();

    const test_server::ServerRecords records = server.Records();
    EXPECT_GE(test_server::CountMessages(records, signalr::MessageType::kInvocation, c.method), 1u);
    EXPECT_EQ(
        test_server::CountMessages(records, signalr::MessageType::kInvocation, c.method == kRaw ? kCanonical : kRaw),
        0u);
    // A raw batch holds each line as sent; a canonical one each line's
    // number and type, and the texts in its events.
    const std::map<int32_t, std::string> received = hub.Lines(kLoneSurrogateSession);
    for (int32_t n = 0; n < static_cast<int32_t>(lines.size()); ++n) {
      const std::string expected = Replaced(lines[n]);
      if (c.method == kRaw) {
        EXPECT_EQ(received.at(n), expected) << "line " << n;
      } else {
        EXPECT_EQ(received.at(n),
                  R"({"number":)" + std::to_string(n) + R"(,"record_type":")" + TypeOf(expected) + R"("})");
      }
    }
    std::string sent;
    for (const test_server::ReceivedMessage& message : records.messages) {
      for (const std::string& argument : message.message.arguments) sent += argument;
    }
    EXPECT_TRUE(json::IsValidUtf8(sent));
    for (const CutText& text : CutTexts()) EXPECT_NE(sent.find(text.read), std::string::npos) << text.read;
    EXPECT_EQ(sent.find("drav_capture_loss"), std::string::npos);
    EXPECT_EQ(sent.find("redacted_unparsable_line"), std::string::npos);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }
}

}  // namespace
}  // namespace drav
