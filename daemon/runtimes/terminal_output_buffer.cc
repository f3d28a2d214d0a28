#include "daemon/runtimes/terminal_output_buffer.h"

#include <cstddef>

namespace drav {

void TerminalOutputBuffer::Append(TerminalChunk chunk) {
  if (!chunk) return;
  std::lock_guard lock(mutex_);
  total_ += static_cast<int64_t>(chunk->size());
  chunks_.push_back(std::move(chunk));
  while (total_ > kBudgetBytes && chunks_.size() - first_ > 1) {
    total_ -= static_cast<int64_t>(chunks_[first_]->size());
    chunks_[first_++].reset();
  }
  if (first_ > 0 && 2 * first_ >= chunks_.size()) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

std::vector<TerminalChunk> TerminalOutputBuffer::GetAll() const {
  std::lock_guard lock(mutex_);
  return {chunks_.begin() + static_cast<std::ptrdiff_t>(first_), chunks_.end()};
}

std::string TerminalOutputBuffer::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::string all;
  all.reserve(static_cast<size_t>(total_));
  for (size_t i = first_; i < chunks_.size(); ++i) all.append(*chunks_[i]);
  return all;
}

int64_t TerminalOutputBuffer::TotalBytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace drav
