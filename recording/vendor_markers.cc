#include "recording/recorder_log.h"
#include "recording/vendor_markers.h"

#include <filesystem>

#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/fs/watcher_heartbeat.h"
#include "core/json/values.h"
#include "core/json/json.h"
#include "core/json/writer.h"

namespace drav {
namespace {

std::string QuarantineJson(std::string_view reason, std::chrono::system_clock::time_point at) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("Reason");
  writer.String(reason);
  writer.Name("QuarantinedAt");
  writer.String(json::DateTimeOffset::FromSystemTime(at).ToString());
  writer.EndObject();
  return std::string(writer.text());
}

}  // namespace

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

bool CursorMarkers::IsQuarantined(std::string_view session_id) const {
  const auto path = PathIn(kQuarantineFolder, session_id);
  if (!path) return false;
  std::error_code ignored;
  return std::filesystem::exists(*path, ignored);
}

void CursorMarkers::Quarantine(std::string_view session_id, std::string_view reason) const {
  const auto path = PathIn(kQuarantineFolder, session_id);
  const auto fail = [&](std::string_view message) {
    log_.Log(recorder_log::kLogQuarantineMarkFailed, session_id, message);
  };
  if (!path) return fail("the session id is not a plain file name");
  if (SharedFileText::ReadAllTextShared(*path, std::nullopt, false)) return;
  if (auto made = OwnerOnlyDirectory::Ensure(root_.Path(kQuarantineFolder)); !made) return fail(made.error().message);
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  if (auto written = WriteFileAtomic(*path, QuarantineJson(reason, clock_.UtcNow()), options); !written) {
    fail(written.error().message);
  }
}

bool CursorMarkers::BarrierPending(std::string_view session_id, std::chrono::system_clock::time_point now,
                                   std::chrono::nanoseconds max_age) const {
  const auto path = PathIn(kBarrierFolder, session_id);
  if (!path) return false;
  const auto at = WatcherHeartbeat::Read(*path);
  if (!at) return false;
  return std::chrono::nanoseconds(now.time_since_epoch()).count() - at->ToUnixNanos() < max_age.count();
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
