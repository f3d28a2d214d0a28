/*
 * Sorts a failed run by its HTTP-like status first and by known phrases in its text second.
 * StatusFromMessage reads a status off the front of a message, in the form that Classify takes.
 * Neither function keeps state: what cannot be judged ends as kProcessFailure or as no status.
 */
#include "core/harness/headless_failure_classifier.h"

#include <array>

#include "core/base/ascii_text.h"

namespace drav {
namespace {

constexpr std::array<std::string_view, 4> kSpendPhrases = {"credit balance", "quota", "usage limit", "rate limit"};
constexpr std::array<std::string_view, 7> kSignInPhrases = {
    "no models available",
    "no api key",
    "oauth refresh failed",
    "invalid_grant",
    "could not load credentials",
    "could not load the default credentials",
    "security token included in the request is invalid",
};

template <size_t N>
bool HasAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (std::string_view phrase : phrases) {
    if (ContainsIgnoreAsciiCase(text, phrase)) return true;
  }
  return false;
}

}  // namespace

ClaudeCliFailure HeadlessFailureClassifier::Classify(std::optional<int> status, std::optional<std::string_view> text) {
  // A decisive status outranks the text: 401 with "quota" in the text is still kNotSignedIn. An
  // absent status equals none of these numbers, and one such as 500 falls through to the phrases.
  if (status == 401 || status == 403) return ClaudeCliFailure::kNotSignedIn;
  if (status == 429) return ClaudeCliFailure::kSpendBudget;
  if (!text) return ClaudeCliFailure::kProcessFailure;
  if (HasAny(*text, kSpendPhrases)) return ClaudeCliFailure::kSpendBudget;
  if (HasAny(*text, kSignInPhrases)) return ClaudeCliFailure::kNotSignedIn;
  return ClaudeCliFailure::kProcessFailure;
}

std::optional<int> HeadlessFailureClassifier::StatusFromMessage(std::optional<std::string_view> text) {
  if (!text || text->size() < 3) return std::nullopt;
  // Keeps longer numbers out: "429: slow down" is read as 4, 42, 429, while "4290" stops here on
  // its fourth character.
  if (text->size() > 3 && (*text)[3] != ' ' && (*text)[3] != ':') return std::nullopt;
  int status = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (!IsAsciiDigit((*text)[i])) return std::nullopt;
    status = status * 10 + ((*text)[i] - '0');
  }
  if (status < 100 || status > 599) return std::nullopt;
  return status;
}

}  // namespace drav
