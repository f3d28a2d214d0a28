#pragma once

// What kind of failure a one-shot vendor run met, judged from an HTTP-like
// status and the failure's text: a spent budget or quota, a missing sign-in,
// or any other failure of the program.

#include <optional>
#include <string_view>

#include "core/harness/headless_cli_run.h"

namespace drav {

struct HeadlessFailureClassifier {
  // Status 401 or 403: kNotSignedIn; 429: kSpendBudget; otherwise by the
  // text's phrases (ignoring ASCII case; spending phrases first), else
  // kProcessFailure.
  static ClaudeCliFailure Classify(std::optional<int> status, std::optional<std::string_view> text);
  // The status a message starts with: three digits from 100 to 599, alone or
  // followed by a space or ":".
  static std::optional<int> StatusFromMessage(std::optional<std::string_view> text);
};

}  // namespace drav
