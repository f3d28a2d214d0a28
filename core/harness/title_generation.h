#pragma once

// Short human titles for sessions: a headless vendor run that summarises the
// first user message (answers cleaned of markdown, refusals discarded), and
// an immediate start title taken from a hosted agent's first prompt.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/contracts/vendor_facts.h"

namespace drav {

// One headless title run of a vendor program. Returns the model's answer, or
// none when the program is missing, fails or misses its deadline.
struct TitleRunRequest {
  using Vendor = TitleRunVendor;
  Vendor vendor = Vendor::kClaude;
  std::string prompt;
  std::optional<std::string> system_prompt;  // Claude Code and Pi only
  std::chrono::milliseconds deadline{0};
  std::optional<std::string> model;             // "haiku" for Claude Code
  std::optional<int> max_turns;                 // 1 for Claude Code
  std::optional<std::string> reasoning_effort;  // "low" for Codex
};
using TitleRunner = std::function<boost::asio::awaitable<std::optional<std::string>>(TitleRunRequest)>;

class TitleGeneration {
 public:
  static constexpr std::chrono::seconds kBudget{30};
  static constexpr std::chrono::seconds kClaudeDeadline{15};
  static constexpr std::chrono::seconds kReserve{1};
  static constexpr std::chrono::seconds kHeadlessCleanup{2};
  // What the Pi attempt may take so that the Claude fallback still fits.
  static constexpr std::chrono::seconds kPiDeadline = kBudget - kClaudeDeadline - kHeadlessCleanup - kReserve;
  static constexpr size_t kUserMessageLimit = 500;
  static constexpr size_t kTitleLimit = 120;
  static constexpr size_t kLogExcerptLimit = 120;

  static const std::string& PromptTemplate();
  // The template up to and including its first ". ": every title prompt
  // starts with it.
  static std::string_view TitlePromptPrefix();
  static const std::string& SystemPrompt();

  // The title, or none for the tool's own title runs, missing programs,
  // failed or late runs and refusals. `log` takes one line of text.
  // `has_pi` tells whether the Pi program can be found. Caller cancellation
  // (the coroutine's cancellation slot) propagates.
  static boost::asio::awaitable<std::optional<std::string>> GenerateAsync(
      std::string first_user_message, std::optional<std::string> first_assistant_reply, std::string vendor_id,
      TitleRunner runner, std::function<void(std::string_view)> log, bool has_pi,
      std::chrono::milliseconds budget = kBudget, const Clock& clock = SystemClock());

  static std::string BuildPrompt(std::string_view user_message, std::optional<std::string_view> assistant_reply);
  static std::optional<std::string> CleanTitle(std::string_view answer);
  static bool LooksLikeRefusal(std::string_view text);
  static std::string SanitizeForLog(std::string_view text, size_t limit);
};

struct AgentStartTitle {
  std::string text;
  bool derived = false;  // made from the prompt rather than given
  bool operator==(const AgentStartTitle&) const = default;

  static constexpr size_t kLimit = 80;
  // The first non-blank line, cut to 80 characters with "…".
  static std::optional<std::string> Shorten(std::optional<std::string_view> prompt);
  static std::optional<AgentStartTitle> FromPrompt(std::optional<std::string_view> prompt);
};

}  // namespace drav
