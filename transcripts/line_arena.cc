#include "transcripts/line_arena.h"

#include <google/protobuf/arena.h>

namespace drav {

std::shared_ptr<google::protobuf::Arena> LineArena::Shared() const {
  if (!arena_) {
    // Room for a line's messages in the first block, as a rule.
    google::protobuf::ArenaOptions options;
    options.start_block_size = 1024;
    arena_ = std::make_shared<google::protobuf::Arena>(options);
  }
  return arena_;
}

}  // namespace drav
