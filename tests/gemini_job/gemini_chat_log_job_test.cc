// The Gemini CLI run headless in a scratch home, its model played by the
// loopback stand-in. A scripted shell call of `gh pr create`, with a
// stand-in `gh` printing the new pull request's address, leaves a real chat
// log that the Gemini created-pull-request reader accepts; the log, its ids,
// times and paths rewritten, is the reader's checked-in golden input
// (DRAV_UPDATE_GOLDEN=gemini_pr_create refreshes it). A hook in the user
// settings, in the shape the daemon recognises as its own, is run by the
// CLI: a stand-in `drav` records its calls. Run by scripts/gemini-job.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/harness/vendor_tables/created_pull_request_adapters.h"
#include "core/harness/vendor_tables/vendor_hooks.h"
#include "tests/gemini_job/gemini_model_stand_in.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/golden_file.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

constexpr char kChatLogGoldenUrl[] = "https://github.com/o/r/pull/12";

// The log with what differs from run to run made fixed: the scratch root
// becomes /home/person, every GUID and the session's other ids are numbered
// in order of appearance, times and the shell's process group are fixed.
class ChatLogRewrite {
 public:
  explicit ChatLogRewrite(std::string root) : root_(std::move(root)) {}

  std::string Line(const std::string& line) {
    boost::json::value value = boost::json::parse(line);
    Walk(value, "");
    return boost::json::serialize(value);
  }

 private:
  void Walk(boost::json::value& value, std::string_view key) {
    if (value.is_object()) {
      for (auto& [name, member] : value.as_object()) Walk(member, name);
    } else if (value.is_array()) {
      for (boost::json::value& item : value.as_array()) Walk(item, key);
    } else if (value.is_string()) {
      value = Text(std::string(value.as_string()), key);
    }
  }

  std::string Text(std::string text, std::string_view key) {
    static const std::regex kGuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    static const std::regex kTime("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?Z$");
    static const std::regex kProcessGroup("Process Group PGID: \\d+");
    if (std::regex_match(text, kTime)) return "2026-12-19T10:00:00.000Z";
    if (key == "id" || key == "projectHash") return Numbered(text);
    for (size_t at; (at = text.find(root_)) != std::string::npos;) text.replace(at, root_.size(), "/home/person");
    std::string out;
    auto from = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), kGuid), end; it != end; ++it) {
      out.append(from, text.cbegin() + it->position());
      out += Guid(it->str());
      from = text.cbegin() + it->position() + it->length();
    }
    out.append(from, text.cend());
    return std::regex_replace(out, kProcessGroup, "Process Group PGID: 4321");
  }

  std::string Guid(const std::string& guid) {
    auto [found, added] = guids_.try_emplace(guid, guids_.size() + 1);
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zu", found->second);
    return text;
  }
  std::string Numbered(const std::string& id) {
    if (id.find('-') != std::string::npos && id.size() == 36) return Guid(id);
    auto [found, added] = ids_.try_emplace(id, ids_.size() + 1);
    return "id-" + std::to_string(found->second);
  }

  std::string root_;
  std::map<std::string, size_t> guids_;
  std::map<std::string, size_t> ids_;
};

class GeminiChatLogJobTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    const char* program = std::getenv("DRAV_GEMINI_PATH");
    ASSERT_TRUE(program != nullptr && *program != '\0')
        << "DRAV_GEMINI_PATH names no Gemini CLI: run this binary through scripts/gemini-job";
    program_ = program;
    for (const char* folder : {"home/.gemini", "project", "tmp", "bin", "gh", "drav"}) {
      fs::create_directories(root_ / folder);
    }
  }

  // The chat logs the CLI wrote under the scratch home.
  std::vector<fs::path> ChatLogs() const {
    std::vector<fs::path> logs;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root_ / "home/.gemini/tmp", error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (it->path().parent_path().filename() == "chats" && name.starts_with("session-") && name.ends_with(".jsonl")) {
        logs.push_back(it->path());
      }
    }
    return logs;
  }

  std::string program_;
};

TEST_F(GeminiChatLogJobTest, AShellCallOfGhPrCreateIsLoggedForTheReaderAndTheUserSettingsHookRuns) {
  // The hook in the shape the daemon's own installer writes, for the start
  // of a session and after every tool.
  const fs::path settings = root_ / "home/.gemini/settings.json";
  std::ofstream(settings)
      << R"({"general":{"disableAutoUpdate":true,"disableUpdateNag":true},)"
      << R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
      << R"("security":{"auth":{"selectedType":"gemini-api-key"},"folderTrust":{"enabled":false}},)"
      << R"("hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"drav hook --gemini"}]}],)"
      << R"("AfterTool":[{"matcher":"*","hooks":[{"type":"command","command":"drav hook --gemini"}]}]}})";
  ASSERT_TRUE(GeminiHooksInstaller::IsInstalled(settings.string()));

  const testing_support::FakeVendor gh(root_ / "bin", root_ / "gh", {"gh"});
  gh.Scenario({{"stdout", std::string(kChatLogGoldenUrl) + "\n"}, {"stdin", false}});
  const testing_support::FakeVendor drav(root_ / "bin", root_ / "drav", {"drav"});
  drav.Scenario({{"stdout", "{}\n"}});
  testing_support::GeminiModelStandIn model((root_ / "project").string());

  testing_support::ChildOptions options;
  options.env = std::map<std::string, std::string>{
      {"PATH", (root_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"HOME", (root_ / "home").string()},
      {"TMPDIR", (root_ / "tmp").string()},
      {"LANG", "C.UTF-8"},
      {"GEMINI_API_KEY", "dummy-key-for-the-stand-in"},
      {"GOOGLE_GEMINI_BASE_URL", model.BaseUrl()}};
  options.working_dir = (root_ / "project").string();
  // A hang guard for node's start-up and two model round trips.
  options.timeout = std::chrono::minutes(5);
  const testing_support::ChildResult run = testing_support::RunChild(
      {program_, "--approval-mode", "yolo", "-p", "shell:gh pr create --fill"}, options);
  ASSERT_EQ(run.exit_code, 0) << run.stdout_text << "\n" << run.stderr_text;

  EXPECT_EQ(gh.Argv(), (std::vector<std::string>{"pr", "create", "--fill"}));
  EXPECT_EQ(drav.Argv(), (std::vector<std::string>{"hook", "--gemini"}));
  EXPECT_NE(drav.Read("stdin.txt").find("\"hook_event_name\""), std::string::npos) << drav.Read("stdin.txt");

  const std::vector<fs::path> logs = ChatLogs();
  ASSERT_EQ(logs.size(), 1u) << run.stderr_text;
  std::ifstream in(logs.front());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  ChatLogRewrite rewrite(root_.string());
  std::string rewritten;
  for (const std::string& line : lines) rewritten += rewrite.Line(line) + "\n";
  const fs::path golden = fs::path(DRAV_SOURCE_DIR) / "tests/support/fixtures/gemini/gemini_pr_create.jsonl";
  // The same shape: as many lines, each with the same members at the top
  // (the session's context text carries the day and the machine).
  const auto same_members = [](std::string_view want, std::string_view got) {
    boost::system::error_code error;
    const boost::json::value a = boost::json::parse(want, error);
    const boost::json::value b = boost::json::parse(got, error);
    if (error || !a.is_object() || !b.is_object() || a.as_object().size() != b.as_object().size()) return false;
    for (const auto& [name, member] : a.as_object()) {
      if (!b.as_object().contains(name)) return false;
    }
    return true;
  };
  const auto same = [&](std::string_view old_text, std::string_view fresh) {
    return testing_support::SameLines(old_text, fresh, same_members);
  };
  testing_support::RefreshGolden(golden, rewritten, same);
  std::stringstream checked_in;
  checked_in << std::ifstream(golden).rdbuf();
  EXPECT_TRUE(same(checked_in.str(), rewritten))
      << "the CLI's chat log changed shape: DRAV_UPDATE_GOLDEN=gemini_pr_create\n" << rewritten;

  CreatedPullRequestEvidence evidence;
  for (const std::string& line : lines) CreatedPullRequestAdapters::For("gemini")->Observe(line, evidence);
  const std::vector<FoundPullRequest> found = evidence.Drain();
  ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(found[0].pr.url, kChatLogGoldenUrl);
}

}  // namespace
}  // namespace drav
