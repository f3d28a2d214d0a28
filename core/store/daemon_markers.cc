/*
 * Writes and removes small per-daemon marker files, whose paths come from the store by daemon name
 * and kind. The marker types share two helpers, one that writes with owner-only mode and one that
 * unlinks, and differ in content and in whether the caller hears of a failure.
 */
#include "core/store/daemon_markers.h"

#include <unistd.h>

#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"

namespace drav {
namespace {

constexpr std::string_view kRecordingContent = "recording";

Result<void> WriteMarker(const DaemonStore& store, std::string_view name, std::string_view kind,
                         std::string_view content) {
  if (auto made = OwnerOnlyDirectory::Ensure(store.Root()); !made) return made.error();
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  return WriteFileAtomic(store.File(name, kind), content, options);
}

// The result of unlink is dropped, so deleting a marker that is not there does nothing.
void DeleteMarker(const DaemonStore& store, std::string_view name, std::string_view kind) {
  ::unlink(store.File(name, kind).c_str());
}

}  // namespace

Result<void> DaemonVersionMarker::Write(const DaemonStore& store, std::string_view name,
                                        std::string_view version) {
  return WriteMarker(store, name, DaemonFileKind::kVersion, version);
}

// Brings the file in line with the flag whatever its present state, so repeated calls with the
// same value are harmless.
void DaemonRecordingMarker::Sync(const DaemonStore& store, std::string_view name, bool recording) {
  if (!recording) {
    Delete(store, name);
    return;
  }
  (void)WriteMarker(store, name, DaemonFileKind::kRecording, kRecordingContent);
}

void DaemonRecordingMarker::Delete(const DaemonStore& store, std::string_view name) {
  DeleteMarker(store, name, DaemonFileKind::kRecording);
}

Result<void> DaemonRestartMarker::Write(const DaemonStore& store, std::string_view name,
                                        const DaemonRestartMarker& marker) {
  auto text = json::Write(marker);
  if (!text) {
    // Rebuilt with a system code and the marker's path, so that the caller can tell which file was
    // not written even though the failure came before any file access.
    Error error = Error::Make(ErrorReason::kInvalid, text.error().message);
    error.system = std::make_error_code(std::errc::invalid_argument);
    error.subject = store.File(name, DaemonFileKind::kRestartPending);
    return error;
  }
  return WriteMarker(store, name, DaemonFileKind::kRestartPending, *text);
}

void DaemonRestartMarker::Delete(const DaemonStore& store, std::string_view name) {
  DeleteMarker(store, name, DaemonFileKind::kRestartPending);
}

}  // namespace drav
