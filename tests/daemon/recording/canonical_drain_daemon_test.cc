// Spooled Claude Code transcript batches reach the loopback test server
// through the built daemon's drain, canonical where the server takes it:
// the capability answer decides per pass (404 kept for the pass, 500 asked
// again), a refused canonical post is followed at once by the raw post of
// the same batch, a retryable one is resent byte for byte on the next tick,
// and consecutive batches of one transcript share a route while an overlap
// is rebuilt from the transcript file. The daemon's drain ticks every two
// seconds here instead of every minute.

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/recording/transcript_spool.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

constexpr std::chrono::seconds kTwoTicks{150};
constexpr std::string_view kCapabilities = "GET /api/ingest/capabilities";
constexpr std::string_view kRaw = "POST /hooks/transcript";
constexpr std::string_view kCanonical = "POST /hooks/transcript/canonical";

// A typed prompt of Claude Code's transcript, line `n` of session `sid`.
std::string PromptLine(std::string_view sid, int n) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "6a%06d-5c1d-4a2b-9e3f-000000abc000", n);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "2026-03-01T09:%02d:%02d.000Z", n / 60, n % 60);
  return std::string(R"({"cwd":"/home/dev/shop","sessionId":")") + std::string(sid) +
         R"(","version":"2.0.14","isSidechain":false,"type":"user","uuid":")" + uuid + R"(","timestamp":")" + stamp +
         R"(","message":{"role":"user","content":"prompt )" + std::to_string(n) + R"("},"promptSource":"typed"})";
}

std::vector<std::string> PromptLines(std::string_view sid, int first, int count) {
  std::vector<std::string> lines;
  for (int n = first; n < first + count; ++n) lines.push_back(PromptLine(sid, n));
  return lines;
}

std::vector<int32_t> Numbers(int first, int count) {
  std::vector<int32_t> numbers;
  for (int n = first; n < first + count; ++n) numbers.push_back(n);
  return numbers;
}

// The hyphenated id as the server's canonical form writes it.
std::string Hex32(std::string id) {
  std::string out;
  for (char c : id) {
    if (c != '-') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string SessionOf(const test_server::IngestRequest& request) {
  const boost::json::value body = boost::json::parse(request.body);
  return std::string(body.as_object().at("session_id").as_string());
}

std::string Target(const test_server::IngestRequest& request) { return request.method + " " + request.path; }

class CanonicalDrainDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "home");
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-canonical", "secret-canonical");
    transcripts_.emplace(
        SpoolPartition::Server(ConfigRoot((root_ / "config").string()).Path("transcript-spool"), server_.base_url()),
        SystemClock(), TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
  }

  void Spool(const std::string& sid, int first, int count, std::optional<std::string> path = std::nullopt) {
    const std::string batch =
        TranscriptSpool::BuildTranscriptSpoolBatch(sid, std::nullopt, "claude", PromptLines(sid, first, count),
                                                   Numbers(first, count), std::nullopt, false, std::move(path));
    ASSERT_EQ(transcripts_->Append(sid, batch), TranscriptAppendResult::kAppended);
    spooled_.push_back(batch);
  }

  void StartDaemon() {
    daemon_.emplace(testing_support::DaemonProcessOptions{
        .args = {"--name", "canonical"},
        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server_.base_url()},
                                                 {"DRAV_CLIENT_ID", "machine-canonical"},
                                                 {"DRAV_CLIENT_SECRET", "secret-canonical"},
                                                 {"CLAUDE_CONFIG_DIR", std::nullopt},
                                                 {"DRAV_DEBUG_SPOOL_DRAIN_TICK_MS", "2000"}}),
        .new_session = true});
    ASSERT_TRUE(daemon_->WaitForLine("Connected and registered as 'canonical'")) << daemon_->Text();
  }

  bool Drained(const std::vector<std::string>& sessions) const {
    for (const std::string& sid : sessions) {
      if (transcripts_->HasBacklog(sid)) return false;
    }
    return true;
  }

  std::vector<test_server::IngestRequest> Requests() { return server_.transcript_ingest().Requests(); }

  void StopDaemon() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitForExit(std::chrono::seconds(60)), 0) << daemon_->Text();
  }

  test_server::TestHubServer server_;
  std::optional<TranscriptSpool> transcripts_;
  std::optional<DaemonProcess> daemon_;
  std::vector<std::string> spooled_;
};

TEST_F(CanonicalDrainDaemonTest, TheCapabilityAnswerDecidesEachPass) {
  const std::string a = "5F0C6A1E-2B3D-4C5E-8F9A-0B1C2D3E4F51";
  const std::string b = "5F0C6A1E-2B3D-4C5E-8F9A-0B1C2D3E4F52";
  Spool(a, 0, 2);
  Spool(b, 0, 2);
  server_.transcript_ingest().SetCapabilities(404, "");
  StartDaemon();
  // A 404 is the answer for the whole pass: both batches go raw after one
  // question.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Drained({a, b}); }, kTwoTicks)) << daemon_->Text();
  EXPECT_EQ(server_.transcript_ingest().Targets(),
            (std::vector<std::string>{std::string(kCapabilities), std::string(kRaw), std::string(kRaw)}));

  // The next pass asks again. A 500 leaves the answer open, so the next
  // transcript asks once more and goes canonical.
  server_.transcript_ingest().SetCapabilities(200, R"({"canonical_format":1})");
  server_.transcript_ingest().QueueCapabilities(500);
  const std::string c = "5F0C6A1E-2B3D-4C5E-8F9A-0B1C2D3E4F53";
  const std::string d = "5F0C6A1E-2B3D-4C5E-8F9A-0B1C2D3E4F54";
  Spool(c, 0, 2);
  Spool(d, 0, 2);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Drained({c, d}); }, kTwoTicks)) << daemon_->Text();
  const std::vector<std::string> targets = server_.transcript_ingest().Targets();
  ASSERT_EQ(targets.size(), 7u) << testing::PrintToString(targets);
  EXPECT_EQ(std::vector<std::string>(targets.begin() + 3, targets.end()),
            (std::vector<std::string>{std::string(kCapabilities), std::string(kRaw), std::string(kCapabilities),
                                      std::string(kCanonical)}));
  StopDaemon();
}

TEST_F(CanonicalDrainDaemonTest, CanonicalPostsFallBackRetryAndShareRoutes) {
  // The transcript file that Claude Code wrote, under its projects folder,
  // and a copy outside it that no spooled batch may have replayed.
  const std::string shared = "5F0C6A1E-2B3D-4C5E-8F9A-0B1C2D3E4F61";
  const std::string outside = "5F0C6A1E-2B3D-4C5E-8F9A-0B1C2D3E4F62";
  const std::string refused = "5F0C6A1E-2B3D-4C5E-8F9A-0B1C2D3E4F63";
  const std::string busy = "5F0C6A1E-2B3D-4C5E-8F9A-0B1C2D3E4F64";
  const std::filesystem::path project = root_ / "home" / ".claude" / "projects" / "-home-dev-shop";
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(root_ / "elsewhere");
  const std::filesystem::path file = project / (shared + ".jsonl");
  const std::filesystem::path copy = root_ / "elsewhere" / (outside + ".jsonl");
  {
    std::ofstream in_projects(file);
    for (const std::string& line : PromptLines(shared, 0, 250)) in_projects << line << "\n";
    std::ofstream elsewhere(copy);
    for (const std::string& line : PromptLines(outside, 0, 250)) elsewhere << line << "\n";
  }
  for (const auto& [sid, path] : {std::pair{shared, file}, std::pair{outside, copy}}) {
    Spool(sid, 0, 100, path.string());
    Spool(sid, 100, 100, path.string());
    Spool(sid, 150, 100, path.string());
  }
  Spool(refused, 0, 2);
  Spool(busy, 0, 2);
  server_.transcript_ingest().SetSessionReply("/hooks/transcript/canonical", Hex32(refused), 400);
  server_.transcript_ingest().SetSessionReply("/hooks/transcript/canonical", Hex32(busy), 503);
  StartDaemon();

  // The pass is over when three transcripts are drained and the fourth was
  // tried (the pass takes sessions in directory order).
  auto busy_tried = [&] {
    for (const test_server::IngestRequest& request : Requests()) {
      if (request.method == "POST" && SessionOf(request) == Hex32(busy)) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        return Drained({shared, outside, refused}) && busy_tried();
      },
      kTwoTicks))
      << daemon_->Text();
  const std::vector<test_server::IngestRequest> first_pass = Requests();
  auto of = [&](const std::string& sid) {
    std::vector<test_server::IngestRequest> found;
    for (const test_server::IngestRequest& request : first_pass) {
      if (request.method == "POST" && (SessionOf(request) == sid || SessionOf(request) == Hex32(sid))) {
        found.push_back(request);
      }
    }
    return found;
  };
  // One question for the pass.
  EXPECT_EQ(std::count_if(first_pass.begin(), first_pass.end(),
                          [](const auto& request) { return Target(request) == kCapabilities; }),
            1);

  // Canonical batches: format 1, the session in 32 digits, every line with
  // its number; the overlapping third batch was rebuilt from the file.
  const std::vector<test_server::IngestRequest> in_projects = of(shared);
  ASSERT_EQ(in_projects.size(), 3u);
  const int firsts[] = {0, 100, 150};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Target(in_projects[i]), kCanonical);
    EXPECT_EQ(in_projects[i].content_type, "application/json; charset=utf-8");
    const boost::json::object batch = boost::json::parse(in_projects[i].body).as_object();
    EXPECT_EQ(batch.at("format"), 1);
    EXPECT_EQ(batch.at("session_id").as_string(), Hex32(shared));
    EXPECT_EQ(batch.at("vendor"), "claude");
    EXPECT_FALSE(batch.contains("agent_id"));
    ASSERT_EQ(batch.at("lines").as_array().size(), 100u);
    EXPECT_EQ(batch.at("lines").as_array().front().at("number"), firsts[i]);
    EXPECT_FALSE(batch.at("events").as_array().empty());
  }
  // The same batches with a transcript outside Claude Code's projects: the
  // second continues the first's route, the third cannot be replayed and
  // goes raw, as spooled.
  const std::vector<test_server::IngestRequest> elsewhere = of(outside);
  ASSERT_EQ(elsewhere.size(), 3u);
  EXPECT_EQ(Target(elsewhere[0]), kCanonical);
  EXPECT_EQ(Target(elsewhere[1]), kCanonical);
  EXPECT_EQ(Target(elsewhere[2]), kRaw);
  EXPECT_EQ(elsewhere[2].body, spooled_[5]);

  // Refused with 400: the raw post of the same batch follows at once.
  const std::vector<test_server::IngestRequest> refusal = of(refused);
  ASSERT_EQ(refusal.size(), 2u);
  EXPECT_EQ(Target(refusal[0]), kCanonical);
  EXPECT_EQ(Target(refusal[1]), kRaw);
  EXPECT_EQ(refusal[1].body, spooled_[6]);
  for (size_t i = 0; i + 1 < first_pass.size(); ++i) {
    if (first_pass[i].body == refusal[0].body) EXPECT_EQ(first_pass[i + 1].body, spooled_[6]);
  }

  // Refused with 503: no raw post; the batch waits for the next tick, which
  // sends the same bytes.
  const std::vector<test_server::IngestRequest> retried = of(busy);
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(Target(retried[0]), kCanonical);
  EXPECT_TRUE(transcripts_->HasBacklog(busy));
  server_.transcript_ingest().SetSessionReply("/hooks/transcript/canonical", Hex32(busy), 200);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Drained({busy}); }, kTwoTicks)) << daemon_->Text();
  std::vector<test_server::IngestRequest> resent;
  for (const test_server::IngestRequest& request : Requests()) {
    if (request.method == "POST" && SessionOf(request) == Hex32(busy)) resent.push_back(request);
  }
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(Target(resent[1]), kCanonical);
  EXPECT_EQ(resent[1].body, resent[0].body);
  StopDaemon();
}

}  // namespace
}  // namespace drav
