/*
 * Turns a Codex tool call into a CanonicalAction. An "apply_patch" call with a string "command"
 * goes through PatchPaths and becomes a file edit when that yields at least one path. Other calls,
 * and patches that yield none, go through ClaudeActionNormalizer and have just their vendor
 * replaced.
 */
#include "core/policy/codex/codex_hook_actions.h"

#include <algorithm>
#include <array>

#include "core/base/unicode_space.h"
#include "core/json/element_access.h"
#include "core/policy/claude/claude_action_normalizer.h"

namespace drav {
namespace {

// In this order: a line is read with the first that begins it.
constexpr std::array<std::string_view, 4> kPathHeaders = {
    "*** Add File:", "*** Update File:", "*** Delete File:", "*** Move to:"};

}  // namespace

std::optional<std::vector<std::string>> CodexHookActions::PatchPaths(std::string_view patch,
                                                                     const std::optional<std::string>& cwd) {
  std::vector<std::string> paths;
  size_t start = 0;
  // The last line has no line feed after it: the min turns npos into the patch size, and `start`
  // becomes size + 1, which ends the loop. "a\nb" is read as [0, 1) and [2, 3), then `start` is 4.
  while (start <= patch.size()) {
    const size_t end = std::min(patch.find('\n', start), patch.size());
    const std::string_view line = TrimWhiteSpace(patch.substr(start, end - start));
    start = end + 1;
    const auto header =
        std::find_if(kPathHeaders.begin(), kPathHeaders.end(), [&](std::string_view h) { return line.starts_with(h); });
    if (header == kPathHeaders.end()) continue;
    const std::string_view path_text = TrimWhiteSpace(line.substr(header->size()));
    if (path_text.empty()) continue;
    std::optional<std::string> resolved = LexicalPaths::TryResolve(cwd, std::string(path_text));
    // One unresolvable path discards those already collected, so rules do not judge a partial list
    // as the whole patch.
    if (!resolved) return std::nullopt;
    // Compared after resolving, so two spellings of one path count once.
    if (std::find(paths.begin(), paths.end(), *resolved) == paths.end()) paths.push_back(std::move(*resolved));
  }
  return paths;
}

CanonicalAction CodexHookActions::Normalize(std::string_view tool_name, const std::optional<json::JsonElement>& input,
                                            const std::optional<std::string>& cwd) {
  if (tool_name == "apply_patch" && input && input->kind() == json::JsonElement::Kind::kObject) {
    if (const std::optional<std::string> command = json::StringMemberOf(*input, "command")) {
      std::optional<std::vector<std::string>> paths = PatchPaths(*command, cwd);
      if (paths && !paths->empty()) {
        CanonicalAction action;
        action.kind = ActionKind::kFileEdit;
        action.vendor = std::string(kCodexActionVendor);
        action.cwd = cwd;
        action.paths = std::move(*paths);
        action.raw_tool_name = std::string(tool_name);
        return action;
      }
    }
  }
  CanonicalAction action = ClaudeActionNormalizer::Normalize(tool_name, input, cwd);
  action.vendor = std::string(kCodexActionVendor);
  return action;
}

}  // namespace drav
