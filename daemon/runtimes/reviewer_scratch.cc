/*
 * Sweeps in two passes, first collecting the matching paths and then handing them one by one to
 * the caller's `remove`, which does the deleting. No state is kept between sweeps.
 */
#include "daemon/runtimes/reviewer_scratch.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace drav {

namespace fs = std::filesystem;

void ReviewerScratch::SweepStale(const std::string& root, std::string_view prefix, std::string_view excluded_prefix,
                                 std::string_view kind, const Logger& logger,
                                 const std::function<void(const std::string& path)>& remove) {
  std::error_code error;
  if (!fs::exists(root, error)) return;
  // Listed first, so that a deletion does not disturb the listing.
  std::vector<std::string> stale;
  fs::directory_iterator entries(root, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    std::error_code type_error;
    // is_directory follows links, so the second test is what keeps a link to a directory out of
    // the sweep.
    if (!entries->is_directory(type_error) || entries->is_symlink(type_error)) continue;
    const std::string name = entries->path().filename().string();
    if (name.starts_with(prefix) && !name.starts_with(excluded_prefix)) stale.push_back(entries->path().string());
  }
  // A failure partway through the listing also ends the loop, and the paths gathered until then
  // are dropped, so `remove` is not called at all.
  if (error) {
    if (logger.IsEnabled(kLogSweepSkipped.level)) {
      std::string text = std::string("Could not enumerate the ") + std::string(kind) + " root " + root +
                         "; skipping the sweep\n" + EscapeLogText(error.message());
      logger.LogText(kLogSweepSkipped.level, kLogSweepSkipped.event_id, text);
    }
    return;
  }
  for (const std::string& path : stale) remove(path);
}

}  // namespace drav
