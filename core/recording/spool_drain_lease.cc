/*
 * Takes a partition's drain lock without waiting and keeps its descriptor in the lease; a busy
 * lock and a failure both answer none.
 */
#include "core/recording/spool_drain_lease.h"

#include "core/fs/file_lock.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"

namespace drav {

std::optional<SpoolDrainLease> SpoolDrainLease::TryTake(const std::string& directory) {
  if (!OwnerOnlyDirectory::Ensure(directory)) return std::nullopt;
  Result<std::optional<UniqueFd>> taken = FileLock::TryAcquire(JoinPath(directory, std::string(kFileName)));
  if (!taken || !*taken) return std::nullopt;
  return SpoolDrainLease(std::move(**taken));
}

}  // namespace drav
