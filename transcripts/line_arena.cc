#include "transcripts/line_arena.h"

#include <google/protobuf/arena.h>

namespace drav {
namespace {

// A line's arena and its first block, one allocation with the shared count:
// the messages of a line fit the block as a rule, so a line takes one
// allocation for all of them, and one the heap serves from its per-thread
// cache (glibc keeps requests of up to 1032 bytes there).
constexpr size_t kFirstBlock = 960;

struct ArenaWithBlock {
  // The block is the arena's to fill: not cleared first.
  ArenaWithBlock() {}

  alignas(std::max_align_t) char block[kFirstBlock];
  // After the block, so that it is destroyed (its further blocks freed, its
  // objects' destructors run) before the block goes.
  google::protobuf::Arena arena{block, sizeof block};
};
// With the shared count (two counts and its table pointer) before it.
static_assert(sizeof(ArenaWithBlock) + 16 <= 1032, "the line's allocation leaves the heap's per-thread cache");

}  // namespace

std::shared_ptr<google::protobuf::Arena> LineArena::Shared() const {
  if (!arena_) {
    auto held = std::make_shared<ArenaWithBlock>();
    google::protobuf::Arena* arena = &held->arena;
    arena_ = std::shared_ptr<google::protobuf::Arena>(std::move(held), arena);
  }
  return arena_;
}

void* LineArena::Allocate(google::protobuf::Arena& arena, size_t size, size_t align) {
  return arena.AllocateAligned(size, align);
}

void LineArena::OwnDestructor(google::protobuf::Arena& arena, void* object, void (*destroy)(void*)) {
  arena.OwnCustomDestructor(object, destroy);
}

}  // namespace drav
