#include "core/logging/stderr_head.h"

#include <algorithm>

namespace drav {

void StderrHead::Capture(std::string_view line) {
  std::lock_guard lock(mutex_);
  size_t room = capacity_ - std::min(capacity_, text_.size());
  if (cut_ == Cut::kFillExactly) {
    if (room == 0 || full_) return;
    if (line.size() < room) {
      text_.append(line);
      text_.push_back('\n');
      return;
    }
    size_t take = room;
    while (take > 0 && take < line.size() && (static_cast<unsigned char>(line[take]) & 0xC0) == 0x80) --take;
    text_.append(line.substr(0, take));
    // Full even when the cut backed off a character: later lines are dropped.
    full_ = true;
    return;
  }
  if (room < 2) return;
  size_t take = std::min(room - 1, line.size());
  // Back off to the start of a character so the head stays valid UTF-8.
  if (take < line.size()) {
    while (take > 0 && (static_cast<unsigned char>(line[take]) & 0xC0) == 0x80) --take;
  }
  text_.append(line.substr(0, take));
  text_.push_back('\n');
}

std::optional<std::string> StderrHead::Text() const {
  std::lock_guard lock(mutex_);
  if (text_.empty()) return std::nullopt;
  return text_;
}

}  // namespace drav
