#include "transcripts/line_arena.h"

#include <google/protobuf/arena.h>

namespace drav {
namespace {

// Room for a line's messages, as a rule, kept in the same allocation as the
// arena itself: a line takes one allocation for its arena and first block,
// not one each.
constexpr size_t kFirstBlockBytes = 1024;

struct ArenaWithFirstBlock {
  // Declared before the arena, so that it outlives the arena's teardown.
  alignas(8) char first_block[kFirstBlockBytes];
  google::protobuf::Arena arena;

  ArenaWithFirstBlock() : arena(Options(first_block)) {}

  static google::protobuf::ArenaOptions Options(char* block) {
    google::protobuf::ArenaOptions options;
    options.start_block_size = kFirstBlockBytes;
    options.initial_block = block;
    options.initial_block_size = kFirstBlockBytes;
    return options;
  }
};

}  // namespace

std::shared_ptr<google::protobuf::Arena> LineArena::Shared() const {
  if (!arena_) {
    auto holder = std::make_shared<ArenaWithFirstBlock>();
    google::protobuf::Arena* arena = &holder->arena;
    arena_ = std::shared_ptr<google::protobuf::Arena>(std::move(holder), arena);
  }
  return arena_;
}

}  // namespace drav
