/*
 * Reads a Copilot CLI session's title and turns down an automatic one that merely echoes what was
 * typed. Read takes the name from workspace.yaml; unless the person chose it, RepeatsFirstPrompt
 * gets the first prompt from the events.jsonl in the same folder and compares the two after
 * Collapsed has evened out their white space.
 */
#include "core/harness/copilot/copilot_workspace_title.h"

#include <filesystem>

#include "core/base/text_pattern.h"
#include "core/base/unicode_space.h"
#include "core/fs/shared_read.h"
#include "core/harness/copilot/copilot_workspace_yaml.h"
#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {

std::string CopilotWorkspaceTitle::Collapsed(std::string_view text) {
  static const TextPattern kWhiteSpaceRuns("\\s+");
  return ReplaceMatches(kWhiteSpaceRuns, TrimWhiteSpace(text), " ");
}

std::optional<std::string> CopilotWorkspaceTitle::FirstPrompt(const std::string& events_path) {
  Result<SharedLineReader> reader = SharedLineReader::Open(events_path);
  if (!reader) return std::nullopt;
  std::optional<json::DateTimeOffset> start;
  while (std::optional<std::string> line = reader->Next()) {
    // A plain text search spares parsing lines that cannot matter. A hit may lie inside other
    // text, so the parsed type is still checked below.
    if (line->find("\"session.start\"") == std::string::npos && line->find("\"user.message\"") == std::string::npos) {
      continue;
    }
    Result<json::JsonElement> parsed = json::ParseElement(*line, json::VendorInputOptions());
    if (!parsed) return std::nullopt;
    const std::optional<std::string> type = json::StringMemberOf(*parsed, "type");
    const std::optional<json::JsonElement> data = json::MemberOf(*parsed, "data");
    if (type == "session.start") {
      const std::optional<std::string> at = data ? json::StringMemberOf(*data, "startTime") : std::nullopt;
      // A later start replaces an earlier one, and a start without a readable time clears it,
      // which turns off the time check below.
      start = at ? json::DateTimeOffset::Parse(TrimWhiteSpace(*at)) : std::nullopt;
    } else if (type == "user.message") {
      if (json::StringMemberOf(*parsed, "agentId")) continue;
      if (start) {
        const std::optional<std::string> stamp = json::StringMemberOf(*parsed, "timestamp");
        const std::optional<json::DateTimeOffset> at =
            stamp ? json::DateTimeOffset::Parse(TrimWhiteSpace(*stamp)) : std::nullopt;
        // Only a message known to be older than the start is passed over; one without a readable
        // timestamp stays in the running.
        if (at && at->utc_ticks < start->utc_ticks) continue;
      }
      std::optional<std::string> content = data ? json::StringMemberOf(*data, "content") : std::nullopt;
      if (content && !content->empty()) return content;
    }
  }
  return std::nullopt;
}

bool CopilotWorkspaceTitle::RepeatsFirstPrompt(const std::string& name) const {
  const std::string events = (std::filesystem::path(path_).parent_path() / "events.jsonl").string();
  const std::optional<std::string> prompt = FirstPrompt(events);
  if (!prompt) return false;
  std::string shortened = Collapsed(name);
  // Trailing dots, ellipses and blanks are how a cut name ends.
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  // "Fix the bug..." becomes "Fix the bug", with which the prompt "Fix the bug in main" starts.
  // The ellipsis is three bytes of UTF-8 and has to go as a whole.
  while (!shortened.empty()) {
    if (shortened.back() == '.' || shortened.back() == ' ') {
      shortened.pop_back();
    } else if (shortened.ends_with(kEllipsis)) {
      shortened.resize(shortened.size() - kEllipsis.size());
    } else {
      break;
    }
  }
  // Any prompt starts with the empty text, so a name made of dots alone would otherwise count as a
  // repeat.
  if (shortened.empty()) return false;
  return Collapsed(*prompt).starts_with(shortened);
}

std::optional<StoreTitle> CopilotWorkspaceTitle::Read() const {
  const std::optional<CopilotWorkspaceYaml> yaml = CopilotWorkspaceYaml::TryRead(path_);
  if (!yaml || !yaml->name || IsBlankText(*yaml->name)) return std::nullopt;
  // The flag is tested first, so events.jsonl is not opened for a name the person chose.
  if (!yaml->user_named && RepeatsFirstPrompt(*yaml->name)) return std::nullopt;
  return StoreTitle{.title = std::string(TrimWhiteSpace(*yaml->name)),
                    .kind = yaml->user_named ? HarnessTitleKind::kRename : HarnessTitleKind::kAuto};
}

}  // namespace drav
