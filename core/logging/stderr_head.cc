#include "core/logging/stderr_head.h"

#include <algorithm>

namespace drav {

void StderrHead::Capture(std::string_view line) {
  std::lock_guard lock(mutex_);
  const size_t room = capacity_ - std::min(capacity_, text_.size());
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
