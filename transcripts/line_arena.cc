#include "transcripts/line_arena.h"

#include <google/protobuf/arena.h>

namespace drav {
namespace {

namespace pb = google::protobuf;

// The arena with its first block in the same allocation: a line takes one
// allocation for its arena and first block, not one each.
template <size_t kBytes>
struct ArenaWithFirstBlock {
  // Declared before the arena, so that it outlives the arena's teardown.
  alignas(8) char first_block[kBytes];
  pb::Arena arena;

  ArenaWithFirstBlock() : arena(Options(first_block)) {}

  static pb::ArenaOptions Options(char* block) {
    pb::ArenaOptions options;
    options.start_block_size = kBytes;
    options.initial_block = block;
    options.initial_block_size = kBytes;
    return options;
  }
};

template <size_t kBytes>
std::shared_ptr<pb::Arena> MakeArena() {
  auto holder = std::make_shared<ArenaWithFirstBlock<kBytes>>();
  pb::Arena* arena = &holder->arena;
  return std::shared_ptr<pb::Arena>(std::move(holder), arena);
}

// The larger first block, for lines that usually make more messages.
constexpr size_t kLargeFirstBlockBytes = 4096;

}  // namespace

std::shared_ptr<pb::Arena> LineArena::Shared() const {
  if (!arena_) {
    if (first_block_bytes_ <= kFirstBlockBytes) {
      arena_ = MakeArena<kFirstBlockBytes>();
    } else if (first_block_bytes_ <= kLargeFirstBlockBytes) {
      arena_ = MakeArena<kLargeFirstBlockBytes>();
    } else {
      pb::ArenaOptions options;
      options.start_block_size = first_block_bytes_;
      arena_ = std::make_shared<pb::Arena>(options);
    }
  }
  return arena_;
}

}  // namespace drav
