/*
 * Renames a file to a sibling name made of its own path, the UTC time and random digits, leaving
 * the no-replace guarantee to ExclusivePublish.
 */
#include "core/fs/move_aside.h"

#include <ctime>

#include "core/fs/exclusive_publish.h"
#include "core/fs/secure_random.h"

namespace drav {

Result<std::string> MoveAside(const std::string& path, std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc);
  std::string aside = path + ".corrupt-" + stamp + "-" + RandomHex(32);
  auto moved = ExclusivePublish::TryMove(path, aside);
  if (!moved) return moved.error();
  // The name was already taken: the original stays at its path and the caller gets an error, not a
  // retry.
  if (!*moved) {
    Error error = Error::Make(ErrorReason::kIo, "Could not move " + path + " aside to " + aside + ".");
    error.subject = path;
    return error;
  }
  return aside;
}

}  // namespace drav
