// Arbitrary bytes as Codex rollout lines through the "codex" projector, and
// as shell commands through the command classifier and the tool-kind
// mapping: nothing crashes, every line is either projected or rejected with
// one of the three known reasons or for a value of its own, and projecting
// the same lines again in a fresh context gives the same results.
//
// The input is split at line feeds; all lines go through one context in
// order (a batch boundary after every line that starts with "B"), so the
// pairing, web-search and usage state is exercised across lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fuzz/projection_fuzz.h"
#include "transcripts/codex/codex_command_classifier.h"
#include "transcripts/codex/codex_rollout_events.h"
#include "transcripts/codex/codex_tool_kinds.h"

namespace {

const drav::json::DateTimeOffset kFallback{drav::json::DateTimeOffset::kUnixEpochTicks, 0};

// Event ids and amendment targets, in order, of one projection of `lines`.
std::vector<drav::json::Guid> ProjectAll(const std::vector<std::string_view>& lines) {
  const auto& projector = drav::CodexRolloutEvents::Instance();
  auto context = projector.CreateContext(std::nullopt, std::nullopt);
  std::vector<drav::json::Guid> ids;
  int32_t number = 0;
  for (std::string_view line : lines) {
    auto result = projector.Project(line, ++number, kFallback, *context);
    if (result->rejected()) {
      const std::string& reason = *result->rejected();
      if (!result->events().empty() || !result->amendments().empty()) std::abort();
      // Beyond the three known reasons, only a value of the line itself
      // that cannot become a Struct rejects it: the same line alone, in a
      // fresh context, is rejected alike.
      if (reason != "empty line" && reason != "not a JSON object" && !reason.starts_with("not JSON: ")) {
        auto alone = projector.CreateContext(std::nullopt, std::nullopt);
        auto again = projector.Project(line, 1, kFallback, *alone);
        if (!again->rejected() || *again->rejected() != reason) std::abort();
      }
    }
    for (const drav::CanonicalEvent& event : result->events()) {
      if (event.event_type != drav::CanonicalEventTypes::Of(event.payload)) std::abort();
      ids.push_back(event.event_id);
    }
    for (const drav::EventAmendment& amendment : result->amendments()) {
      if (amendment.slug != "codex" || amendment.extension == nullptr) std::abort();
      ids.push_back(amendment.target_event_id);
    }
    if (line.starts_with('B')) context->BeginBatch();
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> lines = drav::fuzz::SplitFuzzLines(input);
  if (ProjectAll(lines) != ProjectAll(lines)) std::abort();

  // The whole input as one command.
  const auto hint = drav::CodexCommandClassifier::Classify(input);
  if (hint && hint->type != "read" && hint->type != "search" && hint->type != "list_files") std::abort();
  const std::string_view kind = drav::CodexToolKinds::Shell(input);
  if (kind != "read" && kind != "search" && kind != "execute") std::abort();
  drav::CodexToolKinds::Of("shell", input);
  const auto words = drav::ShellTokenizer::Split(input);
  drav::CodexCommandClassifier::IsFormattingHelper(words);
  return 0;
}
