/*
 * Checks how a session title is made, from the prompt text to the cleaned answer. The first tests
 * call the text helpers directly. The fixture then runs the whole path: Generate hands
 * GenerateAsync a runner that starts a fake vendor script, and the script's output comes back as a
 * title, a fallback to another vendor, or nothing with a logged reason. Scripts must be written
 * with Fake before Generate is called, and requests and log lines pile up in the fixture until a
 * test clears them.
 */
#include "core/harness/title_generation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/process/process_runner.h"
#include "tests/support/git_sandbox.h"

namespace drav {
namespace {

using testing_support::GitSandbox;

TEST(TitleGenerationTest, CleansMarkdownAndRefusals) {
  // Markdown marks go, but underscores inside a word stay: my_var_name survives while _parser_
  // loses its pair. Refusals are recognised in either letter case and need a word break, so
  // Icannot is kept. An answer with nothing left after cleaning, such as two backticks, gives no
  // title.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"**Fix login timeout**", "Fix login timeout"},
      {"## Add retry to uploads", "Add retry to uploads"},
      {"Rename `my_var_name` in _parser_", "Rename my_var_name in parser"},
      {"Explain the watcher?", "Explain the watcher"},
      {"  ?Why tests fail?? ", "Why tests fail"},
      {"I can't help with that", std::nullopt},
      {"i CAN'T do this", std::nullopt},
      {"Sorry, no", std::nullopt},
      {"As an AI, I must decline", std::nullopt},
      {"Icannot", "Icannot"},
      {"``", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [answer, title] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(TitleGeneration::CleanTitle(answer), title);
  }
  EXPECT_EQ(TitleGeneration::CleanTitle(std::string(130, 'x'))->size(), 120u);
}

TEST(TitleGenerationTest, PromptAndLogExcerpt) {
  // One character over the limit: the closing tag found right after 500 letters proves that the
  // last one was cut.
  std::string message(501, 'm');
  std::string prompt = TitleGeneration::BuildPrompt(message, std::nullopt);
  EXPECT_TRUE(prompt.starts_with(TitleGeneration::PromptTemplate()));
  EXPECT_NE(prompt.find("<user_message_to_summarize>\n" + std::string(500, 'm') + "\n</user"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("</user_message_to_summarize>\n\nTitle:"));
  EXPECT_NE(TitleGeneration::BuildPrompt("u", "r").find("<assistant_reply_for_context_only>\nr\n"), std::string::npos);
  EXPECT_EQ(TitleGeneration::TitlePromptPrefix(),
            "<role>\nYou label coding-session transcripts. ");
  // The literal is split because a hex escape takes in every hex digit after it, and c and d are
  // hex digits. Newline and carriage return each become a visible \n, while the control characters
  // 01 and 7f are dropped.
  EXPECT_EQ(TitleGeneration::SanitizeForLog("a\nb\r\x01" "c\x7f" "d", 120), "a\\nb\\ncd");
  EXPECT_EQ(TitleGeneration::SanitizeForLog(std::string(200, 'z'), 120).size(), 120u);
}

TEST(AgentStartTitleTest, FirstNonBlankLineCutToEighty) {
  EXPECT_EQ(AgentStartTitle::Shorten(std::string(80, 'a')), std::string(80, 'a'));
  // The limit includes the ellipsis: 81 letters become 79 and the mark, 80 characters in all.
  EXPECT_EQ(AgentStartTitle::Shorten(std::string(81, 'a')), std::string(79, 'a') + "…");
  EXPECT_EQ(AgentStartTitle::Shorten("\n   \nFix the build\nmore"), "Fix the build");
  EXPECT_EQ(AgentStartTitle::Shorten(" \n\t"), std::nullopt);
  EXPECT_EQ(AgentStartTitle::Shorten(std::nullopt), std::nullopt);
  EXPECT_EQ(AgentStartTitle::FromPrompt("go"), (AgentStartTitle{"go", true}));
}

// Runs each vendor as a fake `#!/bin/sh` program in a sandbox.
class TitleRunTest : public ::testing::Test {
 protected:
  // The name must be one the runner in Generate looks for: claude, codex or pi. The mode makes the
  // script executable, without which it could not be started.
  void Fake(const std::string& name, const std::string& body) {
    auto path = sandbox_.root() / name;
    sandbox_.WriteFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0700);
  }

  // Drives one title generation to its end on a private io_context, with no other thread involved.
  std::optional<std::string> Generate(const std::string& message, const std::string& vendor, bool has_pi,
                                      std::chrono::milliseconds budget = TitleGeneration::kBudget) {
    // Stands in for the real vendor launch. The lambda object holds the captured this that its
    // coroutines use, so it has to outlive them; as a local it lives until Generate returns.
    TitleRunner runner = [this](TitleRunRequest request) -> boost::asio::awaitable<std::optional<std::string>> {
      const char* name = request.vendor == TitleRunRequest::Vendor::kClaude  ? "claude"
                         : request.vendor == TitleRunRequest::Vendor::kCodex ? "codex"
                                                                             : "pi";
      // Noted before the run, so an attempt that fails or times out is counted too.
      requests_.push_back(request);
      RunOptions options;
      options.timeout = request.deadline;
      options.cancel_mode = CancelMode::kKillTree;
      auto result =
          co_await runner_.RunAsync((sandbox_.root() / name).string(), {request.prompt}, SystemClock(), options);
      // A failed start, a non-zero exit and a timeout all look the same to the caller: no title
      // from this vendor.
      if (!result || result->exit_code != 0 || result->timed_out) co_return std::nullopt;
      co_return result->stdout_text;
    };
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(
        io,
        TitleGeneration::GenerateAsync(message, std::nullopt, vendor, runner,
                                       [this](std::string_view line) { log_.emplace_back(line); }, has_pi, budget),
        boost::asio::use_future);
    // Must come before get(): the coroutine advances only inside run(), so waiting on the future
    // first would block forever.
    io.run();
    return future.get();
  }

  GitSandbox sandbox_;
  ProcessRunner runner_;
  std::vector<TitleRunRequest> requests_;
  std::vector<std::string> log_;
};

TEST_F(TitleRunTest, VendorTitleIsCleaned) {
  Fake("claude", "echo '**Fix flaky upload test**'");
  EXPECT_EQ(Generate("the upload test fails sometimes", "claude", false), "Fix flaky upload test");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].model, "haiku");
  EXPECT_EQ(requests_[0].deadline, TitleRunPlan::Of(TitleRunVendor::kClaude).deadline);
  EXPECT_TRUE(log_.empty());
}

TEST_F(TitleRunTest, RefusalIsDiscardedAndLogged) {
  // The shell's printf turns \n into a real line break, and the log line expected below shows it
  // escaped again, so a reply of two lines stays one log entry.
  Fake("codex", "printf \"I can't summarize that.\\nIt is not a task.\"");
  EXPECT_EQ(Generate("hello", "codex", false), std::nullopt);
  EXPECT_EQ(requests_.at(0).reasoning_effort, "low");
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "Title generation produced a refusal preamble, discarding: I can't summarize that.\\nIt is not "
                      "a task."}));
}

TEST_F(TitleRunTest, PiFallsBackToClaude) {
  Fake("pi", "exit 1");
  Fake("claude", "echo 'Resume prior session'");
  EXPECT_EQ(Generate("continue", "pi", true), "Resume prior session");
  // Pi's exit 1 yields no title, so a second request goes to claude with the same message.
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0].deadline, std::chrono::seconds(12));
  EXPECT_EQ(log_, (std::vector<std::string>{"pi gave no title, titling with claude"}));

  log_.clear();
  // The pi script is still in the sandbox; has_pi alone makes the run go straight to claude, with
  // a different reason logged.
  EXPECT_EQ(Generate("continue", "pi", false), "Resume prior session");
  EXPECT_EQ(log_, (std::vector<std::string>{"pi not found on PATH or in the desktop app, titling with claude"}));
}

TEST_F(TitleRunTest, HangingVendorRunsOutOfBudget) {
  // exec replaces the shell with sleep, leaving a single process to kill. It would run for 60
  // seconds against a budget of 300 ms.
  Fake("claude", "exec sleep 60");
  EXPECT_EQ(Generate("hello", "claude", false, std::chrono::milliseconds(300)), std::nullopt);
  // The budget is logged in whole seconds, so 300 ms reads as 0s.
  EXPECT_EQ(log_, (std::vector<std::string>{"Title generation ran out of its 0s budget"}));
}

TEST_F(TitleRunTest, OwnTitleRunIsSkipped) {
  // A message that begins with the title prompt's own prefix marks the session as a title run.
  // Stopping before any request keeps title runs from being titled in turn.
  EXPECT_EQ(Generate(std::string(TitleGeneration::TitlePromptPrefix()) + "x", "claude", false), std::nullopt);
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(log_, (std::vector<std::string>{"Skipping title generation: the session is drav's own title run"}));
}

}  // namespace
}  // namespace drav
