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
// The fields are filled from the program's TitleRunPlan.
struct TitleRunRequest {
  using Vendor = TitleRunVendor;
  Vendor vendor = Vendor::kClaude;
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::chrono::milliseconds deadline{0};
  std::optional<std::string> model;
  std::optional<int> max_turns;
  std::optional<std::string> reasoning_effort;
};
using TitleRunner = std::function<boost::asio::awaitable<std::optional<std::string>>(TitleRunRequest)>;

// How one title program is run, and which program runs after it when it
// gives no title. One plan a title program, in the order of TitleRunVendor
// (core/harness/vendor_tables/title_run_plans.cc); a vendor's row names the
// program whose plan titles its sessions.
struct TitleRunPlan {
  TitleRunVendor program;
  std::chrono::seconds deadline{0};
  bool takes_system_prompt = false;
  std::string_view model;  // empty: the program's own
  std::optional<int> max_turns;
  std::string_view reasoning_effort;  // empty: the program's own
  // The program whose plan runs when this one gives no title (a failed,
  // late or refused run); none: the session gets no title.
  std::optional<TitleRunVendor> fallback;
  // The program is looked for first: when the caller did not find it, the
  // fallback runs instead. Only a plan with a fallback is looked for.
  bool looked_for = false;
  // Logged before the fallback runs: the program was not found, or it gave
  // no title.
  std::string_view not_found_note;
  std::string_view no_title_note;

  static const TitleRunPlan& Of(TitleRunVendor program);
  // The plan of the program that titles `vendor_id`'s sessions; an unknown
  // vendor id's row of no traits names a program too.
  static const TitleRunPlan& ForVendor(std::string_view vendor_id);
};

class TitleGeneration {
 public:
  static constexpr std::chrono::seconds kBudget{30};
  static constexpr std::chrono::seconds kReserve{1};
  static constexpr std::chrono::seconds kHeadlessCleanup{2};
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
  // `program_found` tells whether the program of a plan that is looked for
  // first can be found. Caller cancellation (the coroutine's cancellation
  // slot) propagates.
  static boost::asio::awaitable<std::optional<std::string>> GenerateAsync(
      std::string first_user_message, std::optional<std::string> first_assistant_reply, std::string vendor_id,
      TitleRunner runner, std::function<void(std::string_view)> log, bool program_found,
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
