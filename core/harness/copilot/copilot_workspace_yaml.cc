/*
 * Turns the lines of a small key-value file into a CopilotWorkspaceYaml. TryRead gathers the lines
 * and hands them to Parse, which splits each at its first ": " and gets the value from Unquote or,
 * when it starts with > or |, from BlockScalar. BlockScalar moves Parse's own line index over the
 * lines it consumes, and leaves the joining of a > block to Folded.
 */
#include "core/harness/copilot/copilot_workspace_yaml.h"

#include "core/base/text_rewrite.h"
#include "core/base/unicode_space.h"
#include "core/fs/shared_read.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace copilot_yaml {
namespace {

size_t LeadingBlanks(std::string_view line) {
  size_t count = 0;
  while (count < line.size() && line[count] == ' ') ++count;
  return count;
}

std::string_view TrimNewlinesAndBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

}  // namespace
}  // namespace copilot_yaml

// Quotes go only as a matching pair: 'it''s' gives it's. A single quote mark on its own is too
// short to be a pair and stays.
std::string CopilotWorkspaceYaml::Unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    return ReplaceAll(text.substr(1, text.size() - 2), "''", "'");
  }
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return ReplaceAll(text.substr(1, text.size() - 2), "\\\"", "\"");
  }
  return std::string(text);
}

std::string CopilotWorkspaceYaml::BlockScalar(const std::vector<std::string>& lines, size_t& index,
                                              std::string_view header) {
  std::optional<size_t> indentation;
  // The header's first digit, if 1 to 9, sets how many blanks to strip: "|2" strips two. Without
  // it, the first line that has text sets the number.
  if (const size_t digit = header.find_first_of("0123456789"); digit != std::string_view::npos && header[digit] != '0') {
    indentation = static_cast<size_t>(header[digit] - '0');
  }
  std::vector<std::string> block;
  while (index + 1 < lines.size() && (lines[index + 1].empty() || lines[index + 1].front() == ' ')) {
    const std::string& line = lines[++index];
    if (!indentation && !TrimWhiteSpace(line).empty()) indentation = copilot_yaml::LeadingBlanks(line);
    block.push_back(line);
  }
  for (std::string& line : block) {
    // A line of blanks becomes empty because Folded recognises a paragraph break by empty lines
    // alone.
    if (TrimWhiteSpace(line).empty()) {
      line.clear();
    } else {
      // Taking the smaller count means a line indented less than the block loses blanks but no
      // text.
      line.erase(0, std::min(copilot_yaml::LeadingBlanks(line), indentation.value_or(0)));
    }
  }
  std::string text;
  if (!header.empty() && header.front() == '>') {
    text = Folded(block);
  } else {
    for (size_t i = 0; i < block.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text.append(block[i]);
    }
  }
  // Newlines and blanks at both ends go whatever the header says, so a "-" or "+" in it has no
  // effect.
  return std::string(copilot_yaml::TrimNewlinesAndBlanks(text));
}

std::string CopilotWorkspaceYaml::Folded(const std::vector<std::string>& lines) {
  std::string text;
  bool produced = false;
  bool previous_more_indented = false;
  size_t empty_run = 0;
  for (const std::string& line : lines) {
    if (line.empty()) {
      ++empty_run;
      continue;
    }
    const bool more_indented = line.front() == ' ';
    // Empty lines before the first text add nothing, since there is nothing yet to separate.
    if (produced) {
      const bool either = more_indented || previous_more_indented;
      if (empty_run > 0) {
        // One empty line between two plain lines gives one newline, and two when either neighbour
        // is indented further. Without an empty line, plain lines join with a blank and indented
        // ones keep their newline.
        text.append(empty_run + (either ? 1 : 0), '\n');
      } else {
        text.push_back(either ? '\n' : ' ');
      }
    }
    text.append(line);
    produced = true;
    previous_more_indented = more_indented;
    empty_run = 0;
  }
  return text;
}

std::optional<json::DateTimeOffset> CopilotWorkspaceYaml::ParseTimestamp(std::string_view text) {
  return json::DateTimeOffset::Parse(TrimWhiteSpace(text));
}

CopilotWorkspaceYaml CopilotWorkspaceYaml::Parse(const std::vector<std::string>& lines) {
  CopilotWorkspaceYaml yaml;
  std::optional<std::string> cwd;
  std::optional<std::string> git_root;
  for (size_t index = 0; index < lines.size(); ++index) {
    const std::string& line = lines[index];
    // The blank belongs to the separator, so 10:30 is not split, and a key with nothing after its
    // colon is skipped.
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || colon < 1) continue;
    const std::string key(TrimWhiteSpace(std::string_view(line).substr(0, colon)));
    const std::string_view raw = TrimWhiteSpace(std::string_view(line).substr(colon + 2));
    std::string value;
    if (!raw.empty() && (raw.front() == '>' || raw.front() == '|')) {
      // This advances `index` over the block, so text in it that looks like "key: value" is not
      // taken for a key.
      value = BlockScalar(lines, index, raw);
    } else {
      value = Unquote(raw);
    }
    // An empty value counts as absent and leaves what an earlier line set.
    if (value.empty()) continue;
    if (key == "cwd") {
      cwd = value;
    } else if (key == "git_root") {
      git_root = value;
    } else if (key == "name") {
      yaml.name = value;
    } else if (key == "branch") {
      yaml.branch = value;
    } else if (key == "repository") {
      yaml.repository = value;
    } else if (key == "created_at") {
      yaml.created_at = ParseTimestamp(value);
    } else if (key == "updated_at") {
      yaml.updated_at = ParseTimestamp(value);
    } else if (key == "user_named") {
      yaml.user_named = value == "true";
    }
  }
  // Settled after the loop, so "cwd" wins whichever of the two comes first in the file.
  yaml.cwd = cwd ? cwd : git_root;
  return yaml;
}

std::optional<CopilotWorkspaceYaml> CopilotWorkspaceYaml::TryRead(const std::string& path) {
  if (!IsExistingPath(path)) return std::nullopt;
  Result<SharedLineReader> reader = SharedLineReader::Open(path);
  if (!reader) return std::nullopt;
  std::vector<std::string> lines;
  while (std::optional<std::string> line = reader->Next()) lines.push_back(std::move(*line));
  // Reading can also end on an error; the lines gathered so far are then dropped, not parsed as if
  // they were the whole file.
  if (reader->error()) return std::nullopt;
  return Parse(lines);
}

}  // namespace drav
