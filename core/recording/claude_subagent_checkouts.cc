#include "core/recording/claude_subagent_checkouts.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "core/base/utf8.h"
#include "core/fs/shared_read.h"
#include "core/harness/claude/claude_subagent_files.h"
#include "core/recording/json_record.h"
#include "core/recording/transcript_line_index.h"

namespace drav {

namespace {

constexpr std::string_view kVendor = "claude";

// Up to `maximum` bytes of the file from `offset` on, fewer when the file
// ends first; none when it cannot be opened or read. The file may be
// written, replaced or deleted meanwhile.
std::optional<std::string> ReadBytes(const std::string& path, int64_t offset, size_t maximum) {
  Result<UniqueFd> fd = OpenRegularFileForRead(path);
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return std::nullopt;
  const int64_t available = info.st_size - offset;
  if (available < 1 || maximum == 0) return std::string();
  std::string bytes(std::min(maximum, static_cast<size_t>(available)), '\0');
  Result<size_t> read = TranscriptLineIndex::ReadAt(fd->get(), offset, bytes.data(), bytes.size());
  if (!read) return std::nullopt;
  bytes.resize(*read);
  return bytes;
}

}  // namespace

void ClaudeSubagentCheckouts::FeedInto(SecondaryRepoRoots& roots, bool final_pass) {
  for (const std::string& path : ClaudeSubagentFiles::Transcripts(transcript_path_)) {
    if (roots.IsFull()) return;
    if (!Feed(path, roots, final_pass)) return;
  }
}

bool ClaudeSubagentCheckouts::Feed(const std::string& path, SecondaryRepoRoots& roots, bool final_pass) {
  auto known = files_.find(path);
  if (known != files_.end()) {
    const std::optional<std::string> head = ReadBytes(path, 0, known->second.fingerprint.size());
    if (!head) return false;
    // Written anew under the same name: read again from its start.
    if (*head != known->second.fingerprint) known = files_.end();
  }
  FollowedFile followed =
      known != files_.end() ? std::move(known->second) : FollowedFile{JsonlTail(path), std::string()};

  const TailRead appended = followed.tail.ReadAppended();
  if (appended.status == TailStatus::kFailed || appended.status == TailStatus::kMissing) return false;
  for (const std::string& line : appended.lines) roots.OnLine(kVendor, line);

  if (followed.fingerprint.size() < kFingerprintBytes) {
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(followed.tail.offset(), kFingerprintBytes));
    if (std::optional<std::string> head = ReadBytes(path, 0, wanted)) followed.fingerprint = std::move(*head);
  }
  const int64_t offset = followed.tail.offset();
  files_.insert_or_assign(path, std::move(followed));

  if (final_pass) {
    const std::optional<std::string> rest = ReadBytes(path, offset, kMaxSharedReadBytes);
    if (!rest) return false;
    const std::string text = json::IsValidUtf8(*rest) ? *rest : json::ToValidUtf8(*rest);
    if (JsonRecord::IsComplete(text)) roots.OnLine(kVendor, text);
  }
  return true;
}

}  // namespace drav
