/*
 * Turns the details of a refused start, with this process's id and the current time, into one JSON
 * file that replaces any earlier marker, and removes that file again on request. Errors are
 * dropped at each step, so a caller cannot learn from here whether a marker exists.
 */
#include "core/store/boot_refusal_marker.h"

#include <unistd.h>

#include "core/fs/atomic_write.h"
#include "core/fs/secure_random.h"

namespace drav {

void BootRefusalMarker::TryWrite(const DaemonStore& store, std::string_view daemon_name, std::string_view token,
                                 std::optional<std::string> expectation, std::optional<std::string> resolved,
                                 std::optional<std::string> instance_id, std::optional<std::string> attempt_id,
                                 const Clock& clock) {
  BootRefusalRecord record;
  record.daemon_name = daemon_name;
  record.token = token;
  record.expectation = std::move(expectation);
  record.resolved = std::move(resolved);
  record.pid = static_cast<int32_t>(::getpid());
  record.instance_id = std::move(instance_id);
  record.attempt_id = std::move(attempt_id);
  record.timestamp = json::DateTimeOffset::FromSystemTime(clock.UtcNow());
  auto text = json::Write(record);
  // Returning before the write leaves an earlier marker as it was.
  if (!text) return;
  AtomicWriteOptions options;
  options.temporary_name = DashedTemporaryName;
  (void)WriteFileAtomic(store.BootRefusalPath(daemon_name), *text, options);
}

// Unlinking a missing file merely fails, so this may be called without knowing whether a marker
// was written.
void BootRefusalMarker::TryDelete(const DaemonStore& store, std::string_view daemon_name) {
  ::unlink(store.BootRefusalPath(daemon_name).c_str());
}

}  // namespace drav
