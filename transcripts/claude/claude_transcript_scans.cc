/*
 * Reads a transcript line by line and lets later lines overrule earlier ones: each scan keeps a
 * few running values and settles its answer once the lines run out. A cheap byte test picks the
 * candidate lines, so the JSON parser is spared the rest. The title scan starts at the top of the
 * file, the lost-work scan near its end. A read error discards whatever was gathered.
 */
#include "transcripts/claude/claude_transcript_scans.h"

#include <sys/stat.h>

#include "core/base/unicode_space.h"
#include "core/fs/shared_read.h"
#include "core/json/reader.h"
#include "transcripts/claude/claude_markup.h"
#include "transcripts/json_element_extensions.h"

namespace drav {
namespace {

using Ext = JsonElementExtensions;

constexpr uint64_t kLostWorkTail = 262144;

// A hit says nothing about where the word stands in the line, so callers still parse the line and
// check the field itself.
bool Mentions(std::string_view line, std::string_view quoted) { return line.find(quoted) != std::string_view::npos; }

// The trimmed string property when it is not blank.
std::optional<std::string> NonBlank(const JsonNode& root, std::string_view name) {
  auto text = Ext::Str(root, name);
  if (!text || IsBlankText(*text)) return std::nullopt;
  return std::string(TrimWhiteSpace(*text));
}

}  // namespace

std::string ClaudeTitle::ToString() const {
  // Without a time, nothing is printed between "ChangedAt = " and the closing brace.
  return "ClaudeTitle { Title = " + title + ", IsRename = " + (is_rename ? "True" : "False") +
         ", ChangedAt = " + (changed_at ? changed_at->ToString() : "") + " }";
}

std::optional<json::DateTimeOffset> ClaudeNativeTitle::TopLevelTimestamp(std::string_view line) {
  json::Reader reader(line, json::VendorInputOptions());
  if (!reader.Read() || reader.token() != json::Token::kBeginObject) return std::nullopt;
  std::optional<json::DateTimeOffset> found;
  while (true) {
    if (!reader.Read()) return std::nullopt;
    if (reader.token() == json::Token::kEndObject) break;
    const bool is_timestamp = reader.Text() == "timestamp";
    if (!reader.Read()) return std::nullopt;
    if (is_timestamp && reader.token() == json::Token::kString) {
      // Keeps the instant and drops the written offset: 12:00+02:00 comes back as 10:00 with
      // offset 0. A string that does not parse leaves an earlier find in place.
      if (auto time = json::DateTimeOffset::Parse(reader.Text())) found = json::DateTimeOffset{time->utc_ticks, 0};
      continue;
    }
    // Steps over a nested object or array whole, so a "timestamp" key inside it is never taken for
    // a top-level one.
    if (!reader.Skip()) return std::nullopt;
  }
  // A timestamp already found is still withheld when the rest of the line does not read as JSON.
  if (!reader.Finish()) return std::nullopt;
  return found;
}

std::optional<ClaudeTitle> ClaudeNativeTitle::TryExtractWithKind(const std::string& path) {
  auto reader = SharedLineReader::Open(path);
  if (!reader) return std::nullopt;
  std::optional<std::string> person_title;
  std::optional<json::DateTimeOffset> person_changed_at;
  std::optional<std::string> ai_title;
  std::optional<std::string> summary;
  std::optional<json::DateTimeOffset> last_time;
  while (auto line = reader->Next()) {
    if (Mentions(*line, "\"custom-title\"") || Mentions(*line, "\"ai-title\"") || Mentions(*line, "\"summary\"")) {
      if (auto document = JsonDocument::Parse(*line)) {
        const JsonNode root = document->Root();
        const auto type = Ext::Str(root, "type");
        if (type == "custom-title") {
          // Comparing with the current title keeps the time of the first setting: A, then A again,
          // keeps the first time, while A, B, A takes the time of the third.
          if (auto title = NonBlank(root, "customTitle"); title && title != person_title) {
            person_title = std::move(title);
            person_changed_at = last_time;
          }
        } else if (type == "ai-title") {
          if (auto title = NonBlank(root, "aiTitle")) ai_title = std::move(title);
        } else if (type == "summary") {
          if (auto title = NonBlank(root, "summary")) summary = std::move(title);
        }
      }
    }
    // Runs after the title check, so a title is dated by the last timestamp on an earlier line,
    // and has no time when none came before it.
    if (Mentions(*line, "\"timestamp\"")) {
      if (auto time = TopLevelTimestamp(*line)) last_time = time;
    }
  }
  if (reader->error()) return std::nullopt;
  // The person's title wins over an AI title wherever the two stand in the file.
  if (person_title) return ClaudeTitle{.title = *person_title, .is_rename = true, .changed_at = person_changed_at};
  if (ai_title) return ClaudeTitle{.title = *ai_title};
  if (summary) return ClaudeTitle{.title = *summary};
  return std::nullopt;
}

bool ClaudeLostWork::IsTurn(std::string_view line) {
  if (!Mentions(line, "assistant")) return false;
  auto document = JsonDocument::Parse(std::string(line));
  return document && Ext::Str(document->Root(), "type") == "assistant";
}

bool ClaudeLostWork::IsNotice(std::string_view line) {
  if (!Mentions(line, "task-notification")) return false;
  auto document = JsonDocument::Parse(std::string(line));
  if (!document) return false;
  const JsonNode root = document->Root();
  // The word alone may be quoted in ordinary text, so the row type, the recorded origin and the
  // parsed status must all agree. Content that is not a string is no notice.
  if (Ext::Str(root, "type") != "user") return false;
  auto origin = Ext::Obj(root, "origin");
  if (!origin || Ext::Str(*origin, "kind") != "task-notification") return false;
  auto message = Ext::Obj(root, "message");
  if (!message) return false;
  auto content = Ext::Str(*message, "content");
  if (!content) return false;
  TaskNotification notification;
  return TaskNotificationParser::TryParse(*content, notification) && notification.status == "stopped";
}

bool ClaudeLostWork::IsReported(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  const auto size = static_cast<uint64_t>(info.st_size);
  // A file of 300000 bytes is read from offset 37856, one of 262144 or less from 0. The comparison
  // also keeps the unsigned subtraction from wrapping.
  auto reader = SharedLineReader::OpenAt(path, size > kLostWorkTail ? size - kLostWorkTail : 0);
  if (!reader) return false;
  bool reported = false;
  while (auto line = reader->Next()) {
    // The last matching line decides: a notice followed by an assistant line ends false, the
    // reverse order ends true. Other lines change nothing.
    if (IsTurn(*line)) {
      reported = false;
    } else if (IsNotice(*line)) {
      reported = true;
    }
  }
  if (reader->error()) return false;
  return reported;
}

}  // namespace drav
