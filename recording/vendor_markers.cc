#include "recording/recorder_log.h"
#include "recording/vendor_markers.h"

#include <filesystem>

#include "core/base/sha256_hex.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/fs/watcher_heartbeat.h"
#include "core/json/values.h"
#include "core/json/json.h"
#include "core/json/codec.h"

namespace drav {

CursorMarkers::CursorMarkers(ConfigRoot root, const Clock& clock, RecorderLog& log)
    : root_(std::move(root)), clock_(clock), log_(log) {}

std::optional<std::string> CursorMarkers::PathIn(std::string_view folder, std::string_view id) const {
  const std::string name = std::string(id) + ".json";
  if (id.empty() || !IsPlainFileName(name)) return std::nullopt;
  return root_.Path({folder, name});
}

std::optional<std::string> CursorMarkers::HeartbeatPath(std::string_view id) const {
  return PathIn(kHeartbeatFolder, id);
}

std::optional<std::string> CursorMarkers::QuarantinePath(std::string_view session_id) const {
  return PathIn(kQuarantineFolder, session_id);
}

std::optional<std::string> CursorMarkers::BarrierPath(std::string_view session_id) const {
  return PathIn(kBarrierFolder, session_id);
}

std::optional<CursorQuarantineMarker> CursorMarkers::ReadMarker(std::string_view session_id) const {
  const auto path = QuarantinePath(session_id);
  if (!path) return std::nullopt;
  const auto text = SharedFileText::ReadAllTextShared(*path, std::nullopt, false);
  if (!text) return std::nullopt;
  Result<CursorQuarantineMarker> marker = json::Read<CursorQuarantineMarker>(*text);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

bool CursorMarkers::IsQuarantined(std::string_view session_id) const {
  if (const auto path = QuarantinePath(session_id)) {
    std::error_code ignored;
    if (std::filesystem::exists(*path, ignored)) return true;
  }
  const std::lock_guard lock(mutex_);
  const auto known = quarantined_.find(session_id);
  if (known == quarantined_.end()) return false;
  WriteMarker(session_id, known->second);
  return true;
}

void CursorMarkers::Quarantine(std::string_view session_id, std::string_view reason) const {
  const std::lock_guard lock(mutex_);
  const auto known = quarantined_.try_emplace(std::string(session_id), reason).first;
  WriteMarker(session_id, known->second);
}

void CursorMarkers::WriteMarker(std::string_view session_id, std::string_view reason) const {
  const auto path = QuarantinePath(session_id);
  const auto fail = [&](std::string_view message) {
    log_.Log(recorder_log::kLogQuarantineMarkFailed, session_id, message);
  };
  if (!path) return fail("the session id is not a plain file name");
  if (ReadMarker(session_id)) return;
  if (auto made = OwnerOnlyDirectory::Ensure(root_.Path(kQuarantineFolder)); !made) return fail(made.error().message);
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  const CursorQuarantineMarker marker{.reason = std::string(reason),
                                      .quarantined_at = json::DateTimeOffset::FromSystemTime(clock_.UtcNow())};
  Result<std::string> text = json::Write(marker);
  if (!text) return fail(text.error().message);
  if (auto written = WriteFileAtomic(*path, *text, options); !written) {
    fail(written.error().message);
  }
}

bool CursorMarkers::BarrierPending(std::string_view session_id, std::chrono::system_clock::time_point now,
                                   std::chrono::nanoseconds max_age) const {
  const auto path = BarrierPath(session_id);
  if (!path) return false;
  const auto at = WatcherHeartbeat::Read(*path);
  if (!at) return false;
  return std::chrono::nanoseconds(now.time_since_epoch()).count() - at->ToUnixNanos() < max_age.count();
}

bool CursorAppendOnlyProbe::PrefixStable(std::string_view previous_hash, int64_t previous_length, int64_t new_length,
                                         std::string_view bytes) {
  if (previous_length < 0 || new_length < previous_length || static_cast<int64_t>(bytes.size()) < previous_length) {
    return false;
  }
  return Sha256Hex(bytes.substr(0, static_cast<size_t>(previous_length))) == previous_hash;
}

std::string OpenCodeSessionHeartbeat::SiblingPath(const std::string& transcript_path, std::string_view extension) {
  std::filesystem::path path(transcript_path);
  path.replace_extension(extension);
  return path.string();
}

void OpenCodeSessionHeartbeat::MarkEnded(const std::string& transcript_path, std::chrono::system_clock::time_point now) {
  // The marker's directory is made when missing, as for any heartbeat.
  (void)WatcherHeartbeat::Touch(SiblingPath(transcript_path, ".ended"), json::DateTimeOffset::FromSystemTime(now));
}

void OpenCodeSessionHeartbeat::ClearEnded(const std::string& transcript_path) {
  std::error_code ignored;
  std::filesystem::remove(SiblingPath(transcript_path, ".ended"), ignored);
}

}  // namespace drav
