#include "transcripts/line_arena.h"

#include <google/protobuf/arena.h>

namespace drav {
namespace {

namespace pb = google::protobuf;

// A line's arena and its first block, one allocation with the shared count:
// the messages of a line fit the block as a rule, so a line takes one
// allocation for all of them.
template <size_t kBytes>
struct ArenaWithBlock {
  // The block is the arena's to fill: not cleared first.
  ArenaWithBlock() {}

  alignas(std::max_align_t) char block[kBytes];
  // After the block, so that it is destroyed (its further blocks freed, its
  // objects' destructors run) before the block goes.
  pb::Arena arena{block, sizeof block};
};
// With the shared count (two counts and its table pointer) before it, the
// usual line's allocation stays within what glibc keeps in its per-thread
// cache (requests of up to 1032 bytes).
static_assert(sizeof(ArenaWithBlock<LineArena::kFirstBlockBytes>) + 16 <= 1032,
              "the line's allocation leaves the heap's per-thread cache");

template <size_t kBytes>
std::shared_ptr<pb::Arena> MakeArena() {
  auto held = std::make_shared<ArenaWithBlock<kBytes>>();
  pb::Arena* arena = &held->arena;
  return std::shared_ptr<pb::Arena>(std::move(held), arena);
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

void* LineArena::Allocate(pb::Arena& arena, size_t size, size_t align) { return arena.AllocateAligned(size, align); }

void LineArena::OwnDestructor(pb::Arena& arena, void* object, void (*destroy)(void*)) {
  arena.OwnCustomDestructor(object, destroy);
}

}  // namespace drav
