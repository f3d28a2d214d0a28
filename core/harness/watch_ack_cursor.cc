#include "core/harness/watch_ack_cursor.h"

#include <unistd.h>

#include "core/base/sha256_hex.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"

namespace drav {

std::string WatchAckCursor::Path(std::string_view session_key) const {
  return root_.Path({kFolder, Sha256Hex(session_key).substr(0, 32) + ".acked"});
}

bool WatchAckCursor::Write(std::string_view session_key, int32_t cursor) const {
  if (!OwnerOnlyDirectory::Ensure(root_.Path(kFolder))) return false;
  return static_cast<bool>(
      WriteFileAtomic(Path(session_key), std::to_string(cursor), AtomicWriteOptions{.mode = kOwnerOnlyFileMode}));
}

void WatchAckCursor::Delete(std::string_view session_key) const { ::unlink(Path(session_key).c_str()); }

}  // namespace drav
