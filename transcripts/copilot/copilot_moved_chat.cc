/*
 * Links a migrated CLI session to the local VS Code chat it came from, in three steps the caller
 * runs in order. Read turns the transcript's lines into a History, FindLocalChat looks for the
 * chat that fits it, and Marker writes the linking line. The search narrows by folder first:
 * OpenOn resolves a workspace's URI through LocalPath and compares it through SamePath, and just
 * the logs of matching workspaces are parsed. Problems with input come back as none, false or an
 * empty lookup, so a caller can't tell a missing match from an unreadable one.
 */
#include "transcripts/copilot/copilot_moved_chat.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <boost/json/value.hpp>

#include "core/base/ascii_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/copilot/vscode_chat_session_log.h"
#include "core/json/boost_dom.h"
#include "core/json/writer.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/transcript_ids.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace copilot_moved {
namespace {

namespace fs = std::filesystem;

// The largest workspace file read.
constexpr size_t kMaxWorkspaceFileBytes = size_t{1} << 20;

// Returns 0 to 15 for a hex digit of either case and -1 otherwise; PercentDecoded uses the
// negative value as its validity test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies bytes through and turns each %XX into one byte, so "%41" gives 4 * 16 + 1 = 65, "A". A
// "+" stays a plus, and the result is raw bytes with no check of their encoding.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // The length test must come first, since it keeps the two lookups inside the text. An escape
    // cut short, such as a final "%4", fails the whole text rather than being kept literally.
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
    i += 2;
  }
  return out;
}

// The folder of a multi-root workspace file: comments and trailing commas
// are allowed there, and only its first folder counts.
std::optional<std::string> FirstWorkspaceFolder(const std::string& workspace_file) {
  Result<std::string> text = SharedFileText::ReadAllTextShared(workspace_file, kMaxWorkspaceFileBytes);
  if (!text) return std::nullopt;
  const std::optional<boost::json::value> root =
      json::ParseBoostDom(*text, json::BoostDomOptions{.allow_comments = true, .allow_trailing_commas = true});
  if (!root || !root->is_object()) return std::nullopt;
  const boost::json::value* folders = root->get_object().if_contains("folders");
  if (folders == nullptr || !folders->is_array() || folders->get_array().empty()) return std::nullopt;
  const boost::json::value& first = folders->get_array()[0];
  if (!first.is_object()) return std::nullopt;
  const boost::json::value* path = first.get_object().if_contains("path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  const fs::path folder(std::string(path->get_string()));
  if (folder.is_absolute()) return folder.string();
  // A relative folder counts from the workspace file's own directory, not the process's: "../src"
  // in /w/x/a.code-workspace gives /w/src. Normalising removes the "..", which SamePath would
  // otherwise compare as text.
  return (fs::path(workspace_file).parent_path() / folder).lexically_normal().string();
}

// Formats an instant as UTC with exactly three decimals. A tick is 100 ns, so 10,000 make a
// millisecond.
std::string UtcMillisText(const json::DateTimeOffset& at) {
  const int64_t ticks = at.utc_ticks - json::DateTimeOffset::kUnixEpochTicks;
  int64_t millis = ticks / 10'000;
  // Division truncates toward zero, so times before 1970 need one step down to round to the
  // earlier millisecond: -1 tick gives -1 ms, shown as 23:59:59.999 on 31 December 1969, not 0.
  if (ticks % 10'000 < 0) --millis;
  const std::chrono::sys_time<std::chrono::milliseconds> time{std::chrono::milliseconds(millis)};
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> clock{time - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}

}  // namespace
}  // namespace copilot_moved

bool CopilotMovedChat::IsMoved(std::string_view line) {
  using Ext = JsonElementExtensions;
  auto document = JsonDocument::View(line);
  if (!document || document->Root().kind() != JsonNode::Kind::kObject) return false;
  const JsonMembers root(*document);
  if (Ext::Str(root, "type") != "session.start") return false;
  const auto data = Ext::Obj(root, "data");
  return data && Ext::Str(*data, "producer") == kMigrationProducer;
}

bool CopilotMovedChat::IsResume(std::string_view line, std::string_view id) {
  using Ext = JsonElementExtensions;
  // A plain substring search spares most lines the JSON parse. It proves nothing by itself, as the
  // id may stand in any field, so the type and id are checked below.
  if (line.find(id) == std::string_view::npos) return false;
  auto document = JsonDocument::View(line);
  if (!document || document->Root().kind() != JsonNode::Kind::kObject) return false;
  const JsonMembers root(*document);
  return Ext::Str(root, "type") == "session.resume" && Ext::Str(root, "id") == id;
}

// Walks the lines once, taking the folder from the first, the prompt from the first user message
// and the run from the first resume, where it stops. Messages after that point are never looked
// at. A history may come back with fields unset; Matchable tells whether it can be searched for.
std::optional<CopilotMovedChat::History> CopilotMovedChat::Read(const std::vector<std::string>& lines) {
  using Ext = JsonElementExtensions;
  if (lines.empty() || !IsMoved(lines[0])) return std::nullopt;
  History history;
  {
    auto document = JsonDocument::View(lines[0]);
    // The document is used unchecked because IsMoved has just parsed this same line and found an
    // object.
    if (const auto data = Ext::Obj(document->Root(), "data")) {
      if (const auto context = Ext::Obj(*data, "context")) history.cwd = Ext::Str(*context, "cwd");
    }
  }
  bool saw_user_message = false;
  for (size_t index = 1; index < lines.size(); ++index) {
    auto document = JsonDocument::View(lines[index]);
    // A line that isn't a JSON object is passed over, but it still counts in the index, so
    // resume_line stays a true position in the file.
    if (!document || document->Root().kind() != JsonNode::Kind::kObject) continue;
    const JsonMembers root(*document);
    const auto type = Ext::Str(root, "type");
    if (type == "user.message" && !saw_user_message) {
      // Set before the content and time are checked: if the first user message lacks either, a
      // later one must not stand in for it, and the history stays unmatchable.
      saw_user_message = true;
      const auto data = Ext::Obj(root, "data");
      auto content = data ? Ext::Str(*data, "content") : std::nullopt;
      const auto stamp = Ext::Str(root, "timestamp");
      const auto at = stamp ? json::DateTimeOffset::Parse(TrimAscii(*stamp)) : std::nullopt;
      if (content && at) {
        history.first_prompt = std::move(content);
        const int64_t ticks = at->utc_ticks - json::DateTimeOffset::kUnixEpochTicks;
        // Rounds down just as UtcMillisText does. The value is compared for equality with the
        // chat's send time, so a difference of one millisecond would lose the match.
        history.first_prompt_at_ms = ticks / 10'000 - (ticks % 10'000 < 0 ? 1 : 0);
      }
    } else if (type == "session.resume") {
      history.resume_line = static_cast<int32_t>(index);
      history.resume_id = Ext::Str(root, "id");
      const auto stamp = Ext::Str(root, "timestamp");
      if (auto at = stamp ? json::DateTimeOffset::Parse(TrimAscii(*stamp)) : std::nullopt) history.resumed_at = *at;
      return history;
    }
  }
  return std::nullopt;
}

std::optional<std::string> CopilotMovedChat::LocalPath(std::string_view uri) {
  if (uri.size() < 5 || !EqualsIgnoreAsciiCase(uri.substr(0, 5), "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // An authority other than none or this machine names another host.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !EqualsIgnoreAsciiCase(host, "localhost")) return std::nullopt;
  std::string_view path = rest.substr(slash);
  // The query and fragment are cut before decoding, so that an escaped "%3F" or "%23" remains part
  // of the file name.
  if (const size_t end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  std::optional<std::string> decoded = copilot_moved::PercentDecoded(path);
  // A decoded "%00" is refused because system calls end a path at the first NUL and would open a
  // different, shorter one.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

// Works on the text of the paths: symbolic links aren't resolved and neither path has to exist.
// The size test keeps the root "/" from becoming empty.
bool CopilotMovedChat::SamePath(std::string_view a, std::string_view b) {
  auto normal = [](std::string_view path) -> std::optional<std::string> {
    std::error_code error;
    std::string absolute = std::filesystem::absolute(std::filesystem::path(std::string(path)), error).string();
    if (error) return std::nullopt;
    if (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    return absolute;
  };
  const auto left = normal(a);
  const auto right = normal(b);
  return left && right && EqualsIgnoreAsciiCase(*left, *right);
}

bool CopilotMovedChat::OpenOn(const std::string& workspace_json_path, std::string_view cwd) {
  Result<std::string> text = SharedFileText::ReadAllTextShared(workspace_json_path, copilot_moved::kMaxWorkspaceFileBytes);
  if (!text) return false;
  auto document = JsonDocument::View(*text);
  if (!document || document->Root().kind() != JsonNode::Kind::kObject) return false;
  const JsonMembers root(*document);
  if (const auto folder = JsonElementExtensions::Str(root, "folder")) {
    // A folder that is a local path settles the answer, match or not; the "workspace" entry is
    // tried when the folder is absent or not local.
    if (const auto path = LocalPath(*folder)) return SamePath(*path, cwd);
  }
  if (const auto workspace = JsonElementExtensions::Str(root, "workspace")) {
    if (const auto path = LocalPath(*workspace)) {
      const auto first = copilot_moved::FirstWorkspaceFolder(*path);
      return first && SamePath(*first, cwd);
    }
  }
  return false;
}

std::vector<std::string> CopilotMovedChat::ChatLogsFor(const std::vector<std::string>& storage_directories,
                                                       std::string_view cwd) {
  namespace fs = std::filesystem;
  std::vector<std::string> logs;
  for (const std::string& storage : storage_directories) {
    std::error_code error;
    fs::directory_iterator workspaces(storage, error);
    // A storage directory that can't be opened is skipped, so the remaining ones are still
    // searched.
    if (error) continue;
    for (const fs::directory_entry& workspace : workspaces) {
      std::error_code kind_error;
      if (!workspace.is_directory(kind_error)) continue;
      if (!OpenOn((workspace.path() / "workspace.json").string(), cwd)) continue;
      std::error_code list_error;
      fs::directory_iterator chats(workspace.path() / "chatSessions", list_error);
      if (list_error) continue;
      for (const fs::directory_entry& chat : chats) {
        std::error_code chat_error;
        if (chat.path().extension() == ".jsonl" && !chat.is_directory(chat_error)) logs.push_back(chat.path().string());
      }
    }
  }
  return logs;
}

CopilotMovedChat::LocalChatLookup CopilotMovedChat::FindLocalChat(const std::vector<std::string>& storage_directories,
                                                                  const History& history) {
  // Also guards the dereference of cwd below, and keeps absent history values out of the
  // comparisons.
  if (!history.Matchable()) return {};
  std::vector<std::string> candidates;
  bool unreadable = false;
  for (const std::string& log : ChatLogsFor(storage_directories, *history.cwd)) {
    const std::string chat_id = std::filesystem::path(log).stem().string();
    const std::optional<VsCodeChatSession> session = VsCodeChatSessionLog::Read(log, chat_id);
    if (!session) {
      // The log may hold a second match, so its failure is remembered and voids the result at the
      // end.
      unreadable = true;
      continue;
    }
    for (const VsCodeChatRequest& request : session->requests) {
      if (request.sent_at_ms == history.first_prompt_at_ms && request.text == history.first_prompt) {
        candidates.push_back(chat_id);
        // One matching request is enough; going on could list the same chat twice and make it look
        // ambiguous.
        break;
      }
    }
  }
  // Gives an answer just when it is unique: two chats with the same prompt and time, or one
  // unreadable log among the candidates' workspaces, yield nothing rather than a guess.
  if (candidates.size() != 1 || unreadable) return {};
  return LocalChatLookup{candidates.front()};
}

std::string CopilotMovedChat::Marker(std::string_view session_id, std::string_view local_chat_id,
                                     const json::DateTimeOffset& resumed_at) {
  // The id is a hash of the session and chat ids alone, so writing the marker again for the same
  // pair gives the same id, whatever the resume time.
  const std::string id_text = "copilot-moved-from:" + std::string(session_id) + ":" + std::string(local_chat_id);
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.PlainName("type");
  writer.PlainString("drav.vscode_moved_from");
  writer.PlainName("id");
  writer.PlainString(TranscriptIds::Xxh3(id_text).ToString());
  writer.PlainName("timestamp");
  writer.PlainString(copilot_moved::UtcMillisText(resumed_at));
  writer.PlainName("data");
  writer.BeginObject();
  writer.PlainName("sessionId");
  writer.String(local_chat_id);
  writer.EndObject();
  writer.EndObject();
  return std::string(writer.text());
}

}  // namespace drav
