/*
 * Takes a session id from a chat log and vets a log path before it is accepted. The two functions
 * are independent: SessionIdOf reads content without checking where the file lies, and Locate
 * checks place, type and owner without reading content. Every failure comes back as an absent
 * value, with no reason given.
 */
#include "core/harness/gemini/gemini_chat_logs.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/base/ascii_text.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {

std::optional<std::string> GeminiChatLogs::SessionIdOf(const std::string& path) {
  Result<SharedLineReader> reader = SharedLineReader::Open(path);
  if (!reader) return std::nullopt;
  while (std::optional<std::string> line = reader->Next()) {
    if (TrimAscii(*line).empty()) continue;
    Result<json::JsonElement> root = json::ParseElement(*line, json::VendorInputOptions());
    // The first non-blank line decides: a bad one ends the search, and later lines are not tried.
    if (!root || root->kind() != json::JsonElement::Kind::kObject) return std::nullopt;
    return json::StringMemberOf(*root, "sessionId");
  }
  return std::nullopt;
}

std::optional<HandedTranscript> GeminiChatLogs::Locate(const std::string& path, const std::string& tmp_dir) {
  if (!IsAbsolutePath(path)) return std::nullopt;
  // Resolved before any check on the name or folders, so those checks judge the link's target and
  // not the link.
  Result<std::string> real = CanonicalPath::TryResolve(path);
  Result<std::string> real_tmp = CanonicalPath::TryResolve(tmp_dir);
  if (!real || !real_tmp) return std::nullopt;
  const std::string_view name = FileNamePart(*real);
  if (!name.starts_with("session-") || !name.ends_with(".jsonl")) return std::nullopt;
  const std::optional<std::string> chats = DirectoryPart(*real);
  if (!chats || FileNamePart(*chats) != "chats") return std::nullopt;
  const std::optional<std::string> project = DirectoryPart(*chats);
  // The project must sit directly under the tmp folder: with /h/tmp,
  // /h/tmp/p1/chats/session-a.jsonl passes and /h/tmp/x/p1/chats/session-a.jsonl does not.
  if (!project || DirectoryPart(*project) != *real_tmp) return std::nullopt;
  struct stat info{};
  if (::stat(real->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
  return HandedTranscript{*real, *project};
}

}  // namespace drav
