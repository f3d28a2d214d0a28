#include "recording/redaction/held_line_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/sha256_hex.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/move_aside.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"

namespace drav {

HeldLineStore::HeldLineStore(const ConfigRoot& root, std::string session_id, std::optional<std::string> agent_id,
                             const Clock& clock)
    : directory_(root.Path(kFolder)),
      path_(root.Path({kFolder, FileName(session_id, agent_id)})),
      session_id_(std::move(session_id)),
      agent_id_(std::move(agent_id)),
      clock_(clock) {}

std::string HeldLineStore::FileName(std::string_view session_id, const std::optional<std::string>& agent_id) {
  std::string key(session_id);
  key += '\n';
  if (agent_id) key += *agent_id;
  return Sha256Hex(key).substr(0, 32) + ".json";
}

std::optional<HeldLine> HeldLineStore::Load() {
  unreadable_ = false;
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) return std::nullopt;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path_, kMaxFileBytes, /*follow_links=*/false);
  if (!text) {
    unreadable_ = text.error().system.value() != ENOENT;
    return std::nullopt;
  }
  Result<HeldLine> held = ReadHeldLine(*text);
  if (!held) {
    unreadable_ = true;
    return std::nullopt;
  }
  if (held->session_id != session_id_ || held->agent_id != agent_id_) return std::nullopt;
  return std::move(*held);
}

void HeldLineStore::Save(const HeldLine& held) {
  if (!OwnerOnlyDirectory::Ensure(directory_)) return;
  if (unreadable_) {
    // Keep the bytes for a person to look at; a failure to move them leaves
    // the file as it is rather than overwriting it.
    struct stat info {};
    if (!MoveAside(path_, clock_.UtcNow()) && ::lstat(path_.c_str(), &info) == 0) return;
    unreadable_ = false;
  }
  (void)WriteFileAtomic(path_, WriteHeldLine(held), AtomicWriteOptions{.mode = kOwnerOnlyFileMode});
}

void HeldLineStore::Delete() {
  unreadable_ = false;
  ::unlink(path_.c_str());
}

}  // namespace drav
