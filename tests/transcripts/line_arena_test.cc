// A line's arena: the messages and other objects made in it live while any
// of them is held, past the arena's first block, and the objects are
// destroyed with the arena when the last holder goes.

#include "transcripts/line_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "transcripts/canonical_event.h"

namespace drav {
namespace {

struct Counted {
  explicit Counted(int* destroyed) : destroyed(destroyed) {}
  ~Counted() { ++*destroyed; }
  int* destroyed;
};

struct alignas(64) Aligned {
  char bytes[64];
};

// Each first block: the usual one, the larger one, and one past both, which
// the arena allocates apart.
TEST(LineArenaTest, WhatALineMakesLivesUntilItsLastHolderGoes) {
  for (const size_t first_block : {LineArena::kFirstBlockBytes, size_t{4096}, size_t{10000}}) {
    SCOPED_TRACE(first_block);
    int destroyed = 0;
    std::shared_ptr<schema::UserMessageReceived> kept;
    std::vector<std::shared_ptr<schema::AssistantTextGenerated>> many;
    {
      LineArena arena(first_block);
      kept = arena.Make<schema::UserMessageReceived>();
      kept->set_content(std::string(5000, 'u'));
      // More than the first block holds.
      for (int i = 0; i < 100; ++i) {
        many.push_back(arena.Make<schema::AssistantTextGenerated>());
        many.back()->set_message_id("line:" + std::to_string(i));
      }
      auto counted = arena.Create<Counted>(&destroyed);
      auto metadata = arena.Create<std::map<std::string, std::string>>();
      metadata->emplace("line", std::string(100, '7'));
      const auto aligned = arena.Create<Aligned>();
      EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.get()) % alignof(Aligned), 0u);
    }
    EXPECT_EQ(destroyed, 0);
    many.clear();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(kept->content(), std::string(5000, 'u'));
    kept.reset();
    EXPECT_EQ(destroyed, 1);
  }
}

}  // namespace
}  // namespace drav
