/*
 * Finds child conversation ids in three passes over one transcript line: the step's content is
 * read, bracketed blocks are cut out of that free text, and each block that parses as JSON is
 * walked for ids. The blocks are views into the content, so the content has to stay alive until
 * the walk is done.
 */
#include "transcripts/antigravity/antigravity_subagents.h"

#include <algorithm>

#include "core/base/guid_text.h"

namespace drav {

std::optional<std::string> AntigravitySubagents::TryReadInvokeContent(std::string_view line) {
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  Result<JsonDocument> parsed = JsonDocument::View(line);
  if (!parsed || parsed->Root().kind() != JsonNode::Kind::kObject) return std::nullopt;
  const JsonMembers root(*parsed);
  if (JsonElementExtensions::Str(root, "type") != "INVOKE_SUBAGENT") return std::nullopt;
  return JsonElementExtensions::Str(root, "content").value_or("");
}

// Depth counts only the kind of bracket that opened the block; the other kind is passed over, and
// parsing later decides whether the block is JSON. The text `x {"a":"}"} [1]` gives `{"a":"}"}`
// and `[1]`, because the brace inside the string is not counted.
std::vector<std::string_view> AntigravitySubagents::ExtractJsonBlocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  size_t position = 0;
  while (true) {
    const size_t start = text.find_first_of("{[", position);
    if (start == std::string_view::npos) return blocks;
    const char open = text[start];
    const char close = open == '{' ? '}' : ']';
    int64_t depth = 0;
    bool in_string = false;
    size_t end = start;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (in_string) {
        if (c == '\\') {
          // Steps over the escaped character, so that \" does not end the string.
          ++end;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == open) {
        ++depth;
      } else if (c == close && --depth == 0) {
        break;
      }
    }
    // A backslash as the last character moves end to one past the size, so the test has to be >=
    // and not ==.
    if (end >= text.size()) return blocks;
    blocks.push_back(text.substr(start, end - start + 1));
    position = end + 1;
  }
}

void AntigravitySubagents::CollectConversationIds(const JsonNode& element, std::vector<std::string>& ids) {
  if (element.kind() == JsonNode::Kind::kArray) {
    for (const JsonNode& item : element.Items()) CollectConversationIds(item, ids);
    return;
  }
  if (element.kind() != JsonNode::Kind::kObject) return;
  for (const auto& [name, value] : element.Members()) {
    // A "conversationId" that is not a string is searched like any other member, so an id nested
    // inside it is still found.
    if (name == "conversationId" && value.kind() == JsonNode::Kind::kString) {
      ids.push_back(value.StringValue().value_or(""));
    } else {
      CollectConversationIds(value, ids);
    }
  }
}

std::vector<std::string> AntigravitySubagents::ChildConversationIdsFromLine(std::string_view line) {
  const std::optional<std::string> content = TryReadInvokeContent(line);
  if (!content) return {};
  std::vector<std::string> candidates;
  for (std::string_view block : ExtractJsonBlocks(*content)) {
    Result<JsonDocument> parsed = JsonDocument::View(block);
    // A bracketed piece of prose that fails to parse adds nothing, and the blocks after it are
    // still read.
    if (parsed) CollectConversationIds(parsed->Root(), candidates);
  }
  // One child written in two spellings (letter case, hyphens, braces) is
  // one child.
  std::vector<std::string> ids;
  std::vector<std::string> digits;
  for (std::string& candidate : candidates) {
    std::optional<std::string> guid = GuidDigits(candidate);
    if (!guid || std::find(digits.begin(), digits.end(), *guid) != digits.end()) continue;
    digits.push_back(std::move(*guid));
    ids.push_back(std::move(candidate));
  }
  return ids;
}

}  // namespace drav
