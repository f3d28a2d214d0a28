/*
 * Keeps a bounded run of terminal chunks under one mutex, with a running byte total that both
 * eviction and the reserve in Snapshot rely on.
 */
#include "daemon/runtimes/terminal_output_buffer.h"

namespace drav {

void TerminalOutputBuffer::Append(TerminalChunk chunk) {
  if (!chunk) return;
  std::lock_guard lock(mutex_);
  total_ += static_cast<int64_t>(chunk->size());
  chunks_.push_back(std::move(chunk));
  // With 1 MiB held, appending a 3 MiB chunk evicts the older data, then the size test stops the
  // loop.
  while (total_ > kBudgetBytes && chunks_.size() > 1) {
    total_ -= static_cast<int64_t>(chunks_.front()->size());
    chunks_.pop_front();
  }
}

std::vector<TerminalChunk> TerminalOutputBuffer::GetAll() const {
  std::lock_guard lock(mutex_);
  return {chunks_.begin(), chunks_.end()};
}

std::string TerminalOutputBuffer::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::string all;
  all.reserve(static_cast<size_t>(total_));
  for (const TerminalChunk& chunk : chunks_) all.append(*chunk);
  return all;
}

int64_t TerminalOutputBuffer::TotalBytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace drav
