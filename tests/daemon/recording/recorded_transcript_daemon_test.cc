// A recorded terminal session's transcript through the built daemon, with
// DRAV_DAEMON_RECORDING=1, against the loopback server's recording hub: its
// lines arrive as raw or canonical batches of at most 100, redacted, and in
// order, also when one of them was held back from redaction by the run
// before.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/json/values.h"
#include "core/recording/spool_partition.h"
#include "core/recording/transcript_spool.h"
#include "recording/held_line_redaction.h"
#include "recording/redaction/held_line_store.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;
using testing_support::TerminalRecordingSession;
namespace fs = std::filesystem;

constexpr char kSessionId[] = "5b1c0e9a7d3f4a2e8b6c1d2e3f4a5b60";
constexpr char kSecret[] = "Zq7s3cr3tV4lu3wtRec";
constexpr int32_t kHeldLine = 120;
constexpr int32_t kLineCount = 250;

class RecordedTranscriptDaemonTest : public testing_support::ScratchDirTest {};

// A daemon named "rec" in `root` that records `session` for `server`.
testing_support::DaemonProcessOptions RecordingOptions(const fs::path& root, const test_server::TestHubServer& server,
                                                       const TerminalRecordingSession& session) {
  return {.args = {"--name", "rec"},
          .env = IsolatedDaemonEnvironment(root, {{"DRAV_URL", server.base_url()},
                                                  {"DRAV_DAEMON_RECORDING", "1"},
                                                  {"CLAUDE_CONFIG_DIR", session.ClaudeHome().string()},
                                                  {"DRAV_WATCHER_DIR", std::nullopt}}),
          .new_session = true};
}

// The line numbers of each batch sent with `method`, in order of arrival:
// a raw batch names them in "line_numbers", a canonical one in each line's
// "number".
std::vector<std::vector<int32_t>> BatchLineNumbers(const test_server::ServerRecords& records, std::string_view method) {
  std::vector<std::vector<int32_t>> batches;
  for (const test_server::ReceivedMessage& received : records.messages) {
    if (received.message.target != method || received.message.arguments.empty()) continue;
    std::vector<int32_t> numbers;
    boost::json::error_code ec;
    const boost::json::value batch = boost::json::parse(received.message.arguments[0], ec);
    const boost::json::object* object = !ec && batch.is_object() ? &batch.get_object() : nullptr;
    const boost::json::value* raw = object ? object->if_contains("line_numbers") : nullptr;
    const boost::json::value* canonical = object ? object->if_contains("lines") : nullptr;
    if (method != "SendCanonicalBatch" && raw != nullptr && raw->is_array()) {
      for (const boost::json::value& number : raw->get_array()) {
        if (number.is_int64()) numbers.push_back(static_cast<int32_t>(number.get_int64()));
      }
    } else if (method == "SendCanonicalBatch" && canonical != nullptr && canonical->is_array()) {
      for (const boost::json::value& line : canonical->get_array()) {
        const boost::json::value* number = line.is_object() ? line.get_object().if_contains("number") : nullptr;
        if (number != nullptr && number->is_int64()) numbers.push_back(static_cast<int32_t>(number->get_int64()));
      }
    }
    batches.push_back(std::move(numbers));
  }
  return batches;
}

// Line 0 is the person's prompt (a real turn, so nothing waits), line 1
// carries a secret, line 120 is the one the previous run held back, and the
// rest are the assistant's answers.
std::vector<std::string> TranscriptLines() {
  std::vector<std::string> lines;
  for (int32_t n = 0; n < kLineCount; ++n) {
    if (n == 0) {
      lines.push_back(R"({"type":"user","message":{"role":"user","content":"hello"}})");
    } else if (n == 1) {
      lines.push_back(std::string(R"({"type":"assistant","message":{"content":"run: export API_KEY=)") + kSecret +
                      R"( ok"}})");
    } else {
      lines.push_back(R"({"type":"assistant","message":{"content":"answer )" + std::to_string(n) + R"("}})");
    }
  }
  return lines;
}

// Raw batches (the server takes no canonical ones) carry each line's text
// as the hub holds it; canonical batches carry the lines' projection. Either
// way the line numbers go out cut at 100 and in order, the secret nowhere.
TEST_F(RecordedTranscriptDaemonTest, LinesArriveAsRedactedBatchesInOrderAndAHeldLineIsReleasedInPlace) {
  struct Case {
    std::string name;
    test_server::CapabilityAnswer capabilities;
    std::string method;
  };
  const std::vector<Case> cases = {
      {"raw", test_server::CapabilityAnswer::kRawOnly, "SendTranscriptBatch2"},
      {"canonical", test_server::CapabilityAnswer::kCanonical, "SendCanonicalBatch"},
  };
  const std::vector<std::string> lines = TranscriptLines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = root_ / c.name;
    // The run before was stopped while line 120 was held back: its
    // held-line file is due for a retry.
    const ConfigRoot config((root / "config").string());
    HeldLineStore store(config, kSessionId, std::nullopt, SystemClock());
    store.Save(HeldLine{.session_id = kSessionId,
                        .line_number = kHeldLine,
                        .line_sha256 = HeldLineRedaction::Sha256(lines[kHeldLine]),
                        .reason = "regex_timeout",
                        .attempts = 0,
                        .next_attempt_at = json::DateTimeOffset::FromSystemTime(SystemClock().UtcNow())});
    ASSERT_TRUE(fs::exists(store.path()));

    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    test_server::TestRecordingHub hub(server);
    hub.SetCapabilities(c.capabilities);
    TerminalRecordingSession session(root, kSessionId, lines);
    DaemonProcess daemon(RecordingOptions(root, server, session));
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit))
        << daemon.Text();
    const std::string socket = (root / "daemons" / "rec.sock").string();
    const RecordTerminalSourceDto request = session.Request(server.base_url());
    ASSERT_EQ(TerminalRecordingSession::AskOnceDecided(socket, request), "recording") << daemon.Text();

    ASSERT_TRUE(testing_support::WaitUntil([&] {
      return hub.Lines(kSessionId).size() == static_cast<size_t>(kLineCount);
    })) << daemon.Text();
    EXPECT_TRUE(daemon.WaitForLine("Held line 120 redacted on attempt 1")) << daemon.Text();
    EXPECT_FALSE(fs::exists(store.path()));
    // The person's first prompt names the session.
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      for (const test_server::RecordedTitle& title : hub.Titles()) {
        if (title.method == "SendTitle" && title.session_id == kSessionId && title.title == "hello") return true;
      }
      return false;
    })) << daemon.Text();

    const std::map<int32_t, std::string> held = hub.Lines(kSessionId);
    if (c.capabilities == test_server::CapabilityAnswer::kRawOnly) {
      // Every line as it is in the transcript, but for the secret.
      for (int32_t n = 0; n < kLineCount; ++n) {
        ASSERT_EQ(held.count(n), 1u) << n;
        if (n != 1) EXPECT_EQ(held.at(n), lines[static_cast<size_t>(n)]) << n;
      }
      EXPECT_EQ(held.at(1), R"({"type":"assistant","message":{"content":"run: export API_KEY=[REDACTED] ok"}})");
    }
    const test_server::ServerRecords records = server.Records();
    for (const test_server::ReceivedMessage& received : records.messages) {
      EXPECT_EQ(received.record.find(kSecret), std::string::npos) << received.record;
    }
    EXPECT_EQ(daemon.Text().find(kSecret), std::string::npos);

    // The lines in front of the held one go in one pass, cut at 100; the
    // rest wait for its release and follow it, in order.
    std::vector<size_t> sizes;
    std::vector<int32_t> order;
    for (const std::vector<int32_t>& batch : BatchLineNumbers(records, c.method)) {
      sizes.push_back(batch.size());
      order.insert(order.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 20, 100, 30}));
    std::vector<int32_t> expected(kLineCount);
    for (int32_t n = 0; n < kLineCount; ++n) expected[static_cast<size_t>(n)] = n;
    EXPECT_EQ(order, expected);

    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }
}

// A hub that refuses every batch, a recorded session of `lines` and a
// daemon asked to record it; `Stop` stops the daemon once its first batch
// has failed.
struct RefusedBatchesRun {
  explicit RefusedBatchesRun(const fs::path& root, const std::vector<std::string>& lines)
      : root(root), hub(server), session(root, kSessionId, lines) {}

  void Stop() {
    ASSERT_TRUE(server.Start());
    hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
    hub.ScriptBatches(std::vector<test_server::RecordingAnswer>(1000, test_server::RecordingAnswer::kServerError));
    daemon = std::make_unique<DaemonProcess>(RecordingOptions(root, server, session));
    ASSERT_TRUE(daemon->WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit))
        << daemon->Text();
    const RecordTerminalSourceDto request = session.Request(server.base_url());
    ASSERT_EQ(TerminalRecordingSession::AskOnceDecided((root / "daemons" / "rec.sock").string(), request), "recording")
        << daemon->Text();
    ASSERT_TRUE(daemon->WaitForLine("SendTranscriptBatch failed, will retry from line 0")) << daemon->Text();
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
  }

  fs::path root;
  test_server::TestHubServer server;
  test_server::TestRecordingHub hub;
  TerminalRecordingSession session;
  std::unique_ptr<DaemonProcess> daemon;
};

// A daemon stopped while the hub refuses every batch keeps the lines it
// could not deliver: its recorder's final drain spills them, redacted, to
// the session's transcript spool for the next drain.
TEST_F(RecordedTranscriptDaemonTest, AStopWhileTheHubRefusesBatchesSpillsTheLinesToTheTranscriptSpool) {
  std::vector<std::string> lines = TranscriptLines();
  lines.resize(10);
  RefusedBatchesRun run(root_, lines);
  ASSERT_NO_FATAL_FAILURE(run.Stop());
  DaemonProcess& daemon = *run.daemon;
  test_server::TestRecordingHub& hub = run.hub;
  EXPECT_TRUE(
      daemon.WaitForLine(std::string("Spooled 10 undelivered transcript line(s) at shutdown for ") + kSessionId))
      << daemon.Text();
  EXPECT_TRUE(hub.Lines(kSessionId).empty());
  const TranscriptSpool spool(
      SpoolPartition::Server((root_ / "config" / "transcript-spool").string(), run.server.base_url()), SystemClock(),
      TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
  const std::optional<std::string> path = spool.LivePathFor(kSessionId);
  ASSERT_TRUE(path && fs::exists(*path)) << daemon.Text();
  std::ifstream in(*path);
  const std::string spooled(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(spooled.find("API_KEY=[REDACTED]"), std::string::npos) << spooled;
  EXPECT_EQ(spooled.find(kSecret), std::string::npos);
  EXPECT_NE(spooled.find("answer 9"), std::string::npos) << spooled;
}

// The same stop where the spool cannot be written (a file stands where its
// folder belongs, so every write there fails as it would on a full disk):
// the lines that could not be kept, and the needs-import marker that could
// not be written either, are warnings.
TEST_F(RecordedTranscriptDaemonTest, ASpoolThatCannotBeWrittenAtTheStopIsWarnedAbout) {
  std::vector<std::string> lines = TranscriptLines();
  lines.resize(10);
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "transcript-spool") << "not a folder";
  RefusedBatchesRun run(root_, lines);
  ASSERT_NO_FATAL_FAILURE(run.Stop());
  DaemonProcess& daemon = *run.daemon;
  ASSERT_TRUE(daemon.WaitForLine(std::string("Undelivered transcript tail for ") + kSessionId)) << daemon.Text();
  // Each log entry is a "<time> <level>: <category>" line and its text on
  // the next.
  const std::vector<std::string> logged = daemon.Lines();
  size_t failures = 0;
  for (size_t i = 1; i < logged.size(); ++i) {
    if (logged[i].find("could not be spooled") == std::string::npos &&
        logged[i].find("failed to write needs-import marker") == std::string::npos) {
      continue;
    }
    ++failures;
    EXPECT_NE(logged[i - 1].find(" warn: "), std::string::npos) << logged[i - 1] << "\n" << logged[i];
  }
  EXPECT_GE(failures, 2u) << daemon.Text();
  EXPECT_TRUE(run.hub.Lines(kSessionId).empty());
}

// `lines` recorded for a hub that takes them, and for one that refuses them
// until the daemon stops: `expect_redacted` holds for the line the hub got
// last and for the spool, and no message to the hub holds any of `secrets`.
void ExpectRedactedOnTheHubAndInTheSpool(const fs::path& root, const std::vector<std::string>& lines,
                                         const std::vector<std::string>& secrets,
                                         const std::function<void(const std::string&)>& expect_redacted) {
  {
    const fs::path delivered = root / "delivered";
    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    test_server::TestRecordingHub hub(server);
    hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
    TerminalRecordingSession session(delivered, kSessionId, lines);
    DaemonProcess daemon(RecordingOptions(delivered, server, session));
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit))
        << daemon.Text();
    const RecordTerminalSourceDto request = session.Request(server.base_url());
    ASSERT_EQ(TerminalRecordingSession::AskOnceDecided((delivered / "daemons" / "rec.sock").string(), request),
              "recording")
        << daemon.Text();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kSessionId).size() == lines.size(); }))
        << daemon.Text();
    std::string sent;
    for (const auto& [number, line] : hub.Lines(kSessionId)) sent += line + "\n";
    expect_redacted(sent);
    for (const test_server::ReceivedMessage& received : server.Records().messages) {
      for (const std::string& secret : secrets) EXPECT_EQ(received.record.find(secret), std::string::npos) << secret;
    }
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }

  RefusedBatchesRun run(root / "spooled", lines);
  ASSERT_NO_FATAL_FAILURE(run.Stop());
  EXPECT_TRUE(run.daemon->WaitForLine("Spooled " + std::to_string(lines.size()) +
                                      " undelivered transcript line(s) at shutdown for " + kSessionId))
      << run.daemon->Text();
  const TranscriptSpool spool(
      SpoolPartition::Server((root / "spooled" / "config" / "transcript-spool").string(), run.server.base_url()),
      SystemClock(), TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
  const std::optional<std::string> path = spool.LivePathFor(kSessionId);
  ASSERT_TRUE(path && fs::exists(*path)) << run.daemon->Text();
  std::ifstream in(*path);
  expect_redacted(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Tokens that name their issuer, and the credentials file's and curl's
// passwords, in a recorded line: none of them reaches the hub, nor the spool
// of a stop while the hub refuses the batches.
TEST_F(RecordedTranscriptDaemonTest, SelfIdentifyingTokensAndCredentialLinesGoOutRedacted) {
  const std::string body = "Ab3dEf6hIj9lMn2pQr5tUv8xYz";
  const std::vector<std::string> secrets = {
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV",
      "hf_" + body + "HfToken",
      "rk_live_" + body,
      "whsec_" + body,
      "glrt-" + body,
      "gsk_" + body + body,
      "lin_api_" + body,
      "pplx-" + body + body,
      "r8_" + body,
      "sq0atp-" + body,
      "SG." + body + "." + body + body,
      "xapp-1-A0123456789-4567890123456-" + body,
      "ya29.a0AfH6SMBx_" + body,
      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "Curl-Pass-" + body,
  };
  std::string text = "seen";
  for (size_t i = 0; i + 2 < secrets.size(); ++i) text += " " + secrets[i];
  text += "\\naws_secret_access_key = " + secrets[secrets.size() - 2] + "\\n";
  text += "then curl -u admin:" + secrets.back() + " https://api.example.com";
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":"hello"}})",
      R"({"type":"assistant","message":{"content":")" + text + R"("}})",
  };
  const auto expect_redacted = [&](const std::string& sent) {
    for (const std::string& secret : secrets)
      EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " in " << sent;
    EXPECT_NE(sent.find("aws_secret_access_key = [REDACTED]"), std::string::npos) << sent;
    EXPECT_NE(sent.find("curl -u admin:[REDACTED] https://api.example.com"), std::string::npos) << sent;
  };

  ExpectRedactedOnTheHubAndInTheSpool(root_, lines, secrets, expect_redacted);
}

// A tool's output of quoted assignments, a key with a blank before its
// colon and curl's bundled -u, in a Claude Code tool result and in a Copilot
// tool call whose arguments are JSON text inside a string: none of the
// values reaches the hub, nor the spool of a stop while the hub refuses the
// batches.
TEST_F(RecordedTranscriptDaemonTest, QuotedAssignmentsSpacedKeysAndBundledCurlUsersGoOutRedacted) {
  const std::string body = "Qv7mX2pL9sW4kR8t";
  const struct {
    std::string text;  // as the decoded tool output holds it
    std::string secret;
    std::string redacted;
  } forms[] = {
      {"API_KEY=\"Api-" + body + "\"", "Api-" + body, "API_KEY=[REDACTED]"},
      {"AWS_SECRET_ACCESS_KEY=\"Aws-" + body + "\"", "Aws-" + body, "AWS_SECRET_ACCESS_KEY=[REDACTED]"},
      {"AWS_SECRET_ACCESS_KEY : Spaced" + body, "Spaced" + body, "AWS_SECRET_ACCESS_KEY : [REDACTED]"},
      {"curl -su deploy:Su-" + body + " https://h", "Su-" + body, "curl -su deploy:[REDACTED] https://h"},
      {"curl -vu deploy:Vu-" + body + " https://h", "Vu-" + body, "curl -vu deploy:[REDACTED] https://h"},
      {"curl -sSu deploy:SSu-" + body + " https://h", "SSu-" + body, "curl -sSu deploy:[REDACTED] https://h"},
      // Last: a password assignment takes the rest of its text as a
      // connection string's password would.
      {"export DB_PASSWORD='Single " + body + "'", body + "'", "export DB_PASSWORD=[REDACTED]"},
      {"export DB_PASSWORD=\"Db-" + body + "\"", "Db-" + body, "export DB_PASSWORD=[REDACTED]"},
  };
  // Once as a JSON string holds it, twice for JSON text inside a string.
  const auto escaped = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  std::string output;
  std::vector<std::string> secrets;
  for (const auto& form : forms) {
    output += form.text + "\n";
    secrets.push_back(form.secret);
  }
  const std::string nested_secret = "Nested-" + body;
  secrets.push_back(nested_secret);
  secrets.push_back(body);
  std::string claude_output = escaped(output);
  for (size_t at = claude_output.find('\n'); at != std::string::npos; at = claude_output.find('\n', at))
    claude_output.replace(at, 1, "\\n");
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":"set up the database"}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":")" +
          claude_output + R"("}]}})",
      R"({"type":"tool.execution_complete","data":{"toolCallId":"call_1","result":{"content":")" + claude_output +
          R"("}}})",
      R"({"type":"tool.execution_start","data":{"toolCallId":"call_2","arguments":")" +
          escaped(R"({"command":"export NESTED_TOKEN=\")" + escaped(nested_secret) + R"(\""})") + R"("}})",
  };
  const auto expect_redacted = [&](const std::string& sent) {
    for (const std::string& secret : secrets)
      EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " in " << sent;
    for (const auto& form : forms) EXPECT_NE(sent.find(form.redacted), std::string::npos) << form.redacted;
    EXPECT_NE(sent.find("export NESTED_TOKEN=[REDACTED]"), std::string::npos) << sent;
  };

  ExpectRedactedOnTheHubAndInTheSpool(root_, lines, secrets, expect_redacted);
}

// A tool's output of the forms config files and command lines use (TOML and
// INI assignments with blanks, .netrc and .pgpass lines, a password as a
// command's next word, httpie's user:password, a Python dictionary, Digest's
// parameters, quoted values with escaped quotes inside), in a Claude Code
// tool result and in a Copilot tool call whose arguments are JSON text
// inside a string: none of the values reaches the hub, nor the spool of a
// stop while the hub refuses the batches, and the words around them stay,
// as do the comparisons and the values that refer to a secret elsewhere.
TEST_F(RecordedTranscriptDaemonTest, ConfigFileAndCommandLineFormsGoOutRedacted) {
  const std::string body = "Zt4wN8qB3xK6";
  const std::string tail = "Qv7mR2kP9wXs";
  const struct {
    std::string text;  // as the decoded tool output holds it
    std::string secret;
    std::string redacted;
  } forms[] = {
      {"api_key = \"Toml-" + body + "\" # from config.toml", "Toml-" + body, "api_key = [REDACTED] # from config.toml"},
      {"API_KEY = Ini-" + body, "Ini-" + body, "API_KEY = [REDACTED]"},
      {"client_secret = \"Client-" + body + "\"", "Client-" + body, "client_secret = [REDACTED]"},
      {"token = 'Tok-" + body + "'", "Tok-" + body, "token = [REDACTED]"},
      {"pass = Pass-" + body, "Pass-" + body, "pass = [REDACTED]"},
      {"machine api.example.com login deploy password Netrc-" + body, "Netrc-" + body,
       "machine api.example.com login deploy password [REDACTED]"},
      {"machine git.example.com\n  login deploy\n  password Lines-" + body, "Lines-" + body, "  password [REDACTED]"},
      {"db.example.com:5432:shop:deploy:Pg-" + body, "Pg-" + body, "db.example.com:5432:shop:deploy:[REDACTED]"},
      {"wget --http-password Wget-" + body + " https://h/f", "Wget-" + body,
       "wget --http-password [REDACTED] https://h/f"},
      {"docker login -u bob -p Docker-" + body + " registry.example.com", "Docker-" + body,
       "docker login -u bob -p [REDACTED] registry.example.com"},
      {"redis-cli -h cache -a Redis-" + body + " ping", "Redis-" + body, "redis-cli -h cache -a [REDACTED] ping"},
      {"http --auth=deploy:Httpie-" + body + " https://h", "Httpie-" + body, "http --auth=deploy:[REDACTED] https://h"},
      {"{'user': 'bob', 'password': 'Py-" + body + "'}", "Py-" + body, "{'user': 'bob', 'password': '[REDACTED]'}"},
      {"Authorization: Digest username=\"bob\", nonce=\"n1\", response=\"Digest-" + body + "\"", "Digest-" + body,
       "Authorization: [REDACTED]"},
      {"export API_TOKEN=\"Esc\\\"" + body + "\" and more", body, "export API_TOKEN=[REDACTED] and more"},
      {"curl -u user:\"Curl\\\"" + body + "\" https://h", body, "curl -u user:[REDACTED] https://h"},
      // A JSON document's value, a Digest parameter and a quoted user:password
      // with an escaped quote inside.
      {"{\"password\": \"Json\\\"" + tail + "\", \"user\": \"bob\"}", tail,
       "{\"password\": \"[REDACTED]\", \"user\": \"bob\"}"},
      {"Authorization: Digest username=\"b\\\"ob\", response=\"Dg-" + tail + "\"", "Dg-" + tail,
       "Authorization: [REDACTED]"},
      {"http -a 'deploy:Ht\\'Hx-" + tail + "' https://h", "Hx-" + tail, "http -a 'deploy:[REDACTED]' https://h"},
      // Last: a password assignment takes the rest of its text as a
      // connection string's password would.
      {"DB_PASSWORD=$'Ansi\\'" + body + "'", body, "DB_PASSWORD=[REDACTED]"},
  };
  const std::vector<std::string> kept = {
      "if password == confirm:",
      "password = os.environ['DB_PASSWORD']",
      "password = None",
      "token = \"{{ vault_token }}\"",
      "ssh -p 2222 deploy@h",
      "docker run -p 8080:80 nginx",
      "git log -p",
      "ps -p 1234",
  };
  // Once as a JSON string holds it, twice for JSON text inside a string.
  const auto escaped = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
  };
  std::string output;
  for (const std::string& text : kept) output += text + "\n";
  std::vector<std::string> secrets;
  for (const auto& form : forms) {
    output += form.text + "\n";
    secrets.push_back(form.secret);
  }
  const std::string nested_secret = "Nested-" + body;
  secrets.push_back(nested_secret);
  // A JSON document held in a JSON string: its value's escaped quote is
  // \\\" in the text the walk hands over.
  const std::string deep_secret = "Deep-" + tail;
  secrets.push_back(deep_secret);
  const std::string claude_output = escaped(output);
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":"show me the credentials setup"}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":")" +
          claude_output + R"("}]}})",
      R"({"type":"tool.execution_complete","data":{"toolCallId":"call_1","result":{"content":")" + claude_output +
          R"("}}})",
      R"({"type":"tool.execution_start","data":{"toolCallId":"call_2","arguments":")" +
          escaped(R"({"command":"docker login --password \")" + escaped(nested_secret) +
                  R"(\" registry.example.com"})") +
          R"("}})",
      R"({"type":"tool.execution_start","data":{"toolCallId":"call_4","arguments":")" +
          escaped(R"({"settings":")" + escaped(R"({"password": "x\")" + deep_secret + R"("})") + R"("})") + R"("}})",
      // A comparison alone, where an assignment's value would run to the
      // end of the text.
      R"({"type":"tool.execution_complete","data":{"toolCallId":"call_3","result":{"content":"if password == confirm: return"}}})",
  };
  // A line as the hub gets it, or inside the spool's record, whose writer
  // escapes quotes as \u0022 and \u0027.
  const auto holds = [&](const std::string& sent, std::string_view text) {
    std::string spooled;
    for (const char c : escaped(text)) {
      spooled += c == '"'    ? std::string("\\u0022")
                 : c == '\'' ? std::string("\\u0027")
                 : c == '\\' ? std::string("\\\\")
                             : std::string(1, c);
    }
    return sent.find(escaped(text)) != std::string::npos || sent.find(spooled) != std::string::npos;
  };
  const auto expect_redacted = [&](const std::string& sent) {
    for (const std::string& secret : secrets)
      EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " in " << sent;
    for (const auto& form : forms) EXPECT_TRUE(holds(sent, form.redacted)) << form.redacted << " in " << sent;
    for (const std::string& text : kept) EXPECT_TRUE(holds(sent, text)) << text << " in " << sent;
    EXPECT_NE(sent.find("docker login --password [REDACTED] registry.example.com"), std::string::npos) << sent;
    EXPECT_TRUE(holds(sent, escaped(R"({"password": "[REDACTED]"})"))) << sent;
    EXPECT_TRUE(holds(sent, "if password == confirm: return")) << sent;
  };

  ExpectRedactedOnTheHubAndInTheSpool(root_, lines, secrets, expect_redacted);
}

// The text a JSON string holds for `text`: quotes, backslashes and line
// feeds escaped.
std::string JsonStringText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// Whether `sent` (what the hub got, or the spool's records, whose writer
// escapes quotes as \u0022 and \u0027 and angle brackets as \u003C and
// \u003E) holds `text` as a JSON string's text.
bool HoldsJsonText(const std::string& sent, std::string_view text) {
  std::string spooled;
  for (const char c : JsonStringText(text)) {
    spooled += c == '"'    ? std::string("\\u0022")
               : c == '\'' ? std::string("\\u0027")
               : c == '<'  ? std::string("\\u003C")
               : c == '>'  ? std::string("\\u003E")
               : c == '\\' ? std::string("\\\\")
                           : std::string(1, c);
  }
  return sent.find(JsonStringText(text)) != std::string::npos || sent.find(spooled) != std::string::npos;
}

// A tool's output of programs' password options (a long option that ends
// in a secret word, and the short options of the programs' manuals) and of
// configuration syntaxes (an XML element and a key/value pair, a properties
// line, a kubeconfig key), in a Claude Code tool result and a Copilot tool
// output: none of the values reaches the hub, nor the spool of a stop while
// the hub refuses the batches; the values that only name a secret kept
// elsewhere, and a certificate, stay.
TEST_F(RecordedTranscriptDaemonTest, ProgramPasswordOptionsAndConfigSyntaxesGoOutRedacted) {
  const std::string body = "Wm5kT8rJ2vQ4";
  const struct {
    std::string text;  // as the decoded tool output holds it
    std::string secret;
    std::string redacted;
  } forms[] = {
      {"helm repo add corp https://charts.example.com --username bob --password Helm-" + body, "Helm-" + body,
       "helm repo add corp https://charts.example.com --username bob --password [REDACTED]"},
      {"mysql -u root --password \"My " + body + "\" shop", "My " + body, "mysql -u root --password [REDACTED] shop"},
      {"ldapsearch -x -D cn=admin,dc=example,dc=com -w Ldap-" + body + " -b dc=example,dc=com", "Ldap-" + body,
       "ldapsearch -x -D cn=admin,dc=example,dc=com -w [REDACTED] -b dc=example,dc=com"},
      {"az login -u bob@example.com -p Az-" + body, "Az-" + body, "az login -u bob@example.com -p [REDACTED]"},
      {"zip -P Zip-" + body + " backup.zip notes.txt", "Zip-" + body, "zip -P [REDACTED] backup.zip notes.txt"},
      {"7z a -pSeven-" + body + " backup.7z data", "Seven-" + body, "7z a -p[REDACTED] backup.7z data"},
      {"openssl rsa -in key.pem -passin pass:Ssl-" + body + " -out plain.pem", "Ssl-" + body,
       "openssl rsa -in key.pem -passin pass:[REDACTED] -out plain.pem"},
      {"smbclient //files/share -U bob%Smb-" + body, "Smb-" + body, "smbclient //files/share -U bob%[REDACTED]"},
      {"htpasswd -b .htpasswd bob Ht-" + body, "Ht-" + body, "htpasswd -b .htpasswd bob [REDACTED]"},
      {"echo 'Sudo-" + body + "' | sudo -S apt-get update", "Sudo-" + body, "echo [REDACTED] | sudo -S apt-get update"},
      {"<datasource><password>Xml-" + body + "</password></datasource>", "Xml-" + body,
       "<datasource><password>[REDACTED]</password></datasource>"},
      {"<add key=\"ApiKey\" value=\"Kv-" + body + "\"/>", "Kv-" + body, "<add key=\"ApiKey\" value=\"[REDACTED]\"/>"},
      {"spring.datasource.password Prop-" + body, "Prop-" + body, "spring.datasource.password [REDACTED]"},
      {"    client-key-data: LS0tKube" + body, "LS0tKube" + body, "    client-key-data: [REDACTED]"},
  };
  const std::vector<std::string> kept = {
      "password: ${DB_PASSWORD}",
      "db_password: \"{{ vault_db_password }}\"",
      "curl -H \"Authorization: Bearer $GITHUB_TOKEN\" https://api.github.com",
      "DB_PASSWORD=$(cat /run/secrets/db)",
      "password = getpass.getpass()",
      "tool --password-file /run/secrets/pw",
      "    client-certificate-data: LS0tLS1CRUdJTiBDRVJU",
  };
  std::string output;
  std::vector<std::string> secrets;
  for (const auto& form : forms) {
    output += form.text + "\n";
    secrets.push_back(form.secret);
  }
  for (const std::string& text : kept) output += text + "\n";
  const std::string content = JsonStringText(output);
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":"set up the service"}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":")" +
          content + R"("}]}})",
      R"({"type":"tool.execution_complete","data":{"toolCallId":"call_1","result":{"content":")" + content + R"("}}})",
  };
  const auto expect_redacted = [&](const std::string& sent) {
    for (const std::string& secret : secrets)
      EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " in " << sent;
    for (const auto& form : forms) EXPECT_TRUE(HoldsJsonText(sent, form.redacted)) << form.redacted << " in " << sent;
    for (const std::string& text : kept) EXPECT_TRUE(HoldsJsonText(sent, text)) << text << " in " << sent;
  };

  ExpectRedactedOnTheHubAndInTheSpool(root_, lines, secrets, expect_redacted);
}

}  // namespace
}  // namespace drav
