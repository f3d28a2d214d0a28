#pragma once

// A vendor's reading of its agent's terminal screen, chunk by chunk.

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/contracts/agent_lifecycle_records.h"
#include "core/control/status_messages.h"

namespace drav {

// What a screen watcher answers for one chunk.
struct ScreenObservation {
  std::optional<UsageLimitNoticeDto> limit;
  std::optional<TerminalDialogDto> dialog;
  bool prompt_shown = false;
  bool operator==(const ScreenObservation&) const = default;
};

// The vendor's screen watcher over its own screen model.
class IScreenWatcher {
 public:
  virtual ~IScreenWatcher() = default;
  virtual void Resize(int cols, int rows) = 0;
  // Feeds the chunk to the screen model and reads the screen.
  virtual ScreenObservation Observe(std::string_view chunk) = 0;
  // Feeds the chunk to the screen model only: the next Observe reads what
  // it drew.
  virtual void Write(std::string_view chunk) = 0;
  // The bytes written since the screen was last read.
  virtual size_t UnreadBytes() const = 0;
  // The screen was read a while ago: unless written since, the screen
  // model may keep less until the next write.
  virtual void Rest() = 0;
};

}  // namespace drav
