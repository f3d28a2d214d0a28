#pragma once

// Publishes how far the server acknowledged a Codex session, for other
// processes of the tool: one file per session key under "watch" in the
// configuration root, "<32 hex of SHA-256 of the key>.acked", holding the
// cursor's decimal digits. The daemon never reads these files.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config/config_root.h"

namespace drav {

class WatchAckCursor {
 public:
  static constexpr std::string_view kFolder = "watch";

  explicit WatchAckCursor(ConfigRoot root) : root_(std::move(root)) {}

  std::string Path(std::string_view session_key) const;
  // Replaces the file atomically (0600 in a 0700 folder, synced before the
  // rename); false when that failed.
  bool Write(std::string_view session_key, int32_t cursor) const;
  // Removes the file; failures are swallowed.
  void Delete(std::string_view session_key) const;

 private:
  ConfigRoot root_;
};

}  // namespace drav
