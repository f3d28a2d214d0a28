#include "transcripts/line_arena.h"

#include <google/protobuf/arena.h>

namespace drav {

std::shared_ptr<google::protobuf::Arena> LineArena::Shared() const {
  if (!arena_) {
    google::protobuf::ArenaOptions options;
    options.start_block_size = first_block_bytes_;
    arena_ = std::make_shared<google::protobuf::Arena>(options);
  }
  return arena_;
}

}  // namespace drav
