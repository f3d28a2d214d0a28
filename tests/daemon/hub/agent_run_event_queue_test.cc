/*
 * Overfills the queue by one to see which event is lost, and checks the JSON envelope that a
 * started and a stopped event serialize to.
 */
#include "daemon/hub/agent_run_event_queue.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(AgentRunEventQueueTest, DropsTheOldestWhenFull) {
  AgentRunEventQueue queue;
  // The bound is inclusive, so kCapacity + 1 events go in: "agent-0" is dropped and "agent-1"
  // becomes the head.
  for (size_t i = 0; i <= AgentRunEventQueue::kCapacity; ++i) {
    queue.Enqueue("agent-" + std::to_string(i), AgentRunHeartbeat{});
  }
  EXPECT_EQ(queue.Count(), AgentRunEventQueue::kCapacity);
  EXPECT_EQ(queue.Dropped(), 1u);
  EXPECT_EQ(queue.TryDequeue()->agent_id, "agent-1");
  EXPECT_EQ(queue.Count(), AgentRunEventQueue::kCapacity - 1);
}

TEST(AgentRunEventQueueTest, SerializesWithTheEventType) {
  for (const AgentRunEvent& event : {AgentRunEvent(AgentRunStarted{}), AgentRunEvent(AgentRunStopped{})}) {
    const std::string text = AgentRunEventQueue::Serialize(event).value();
    const std::string type = event.index() == 0 ? "AgentRunStarted" : "AgentRunStopped";
    EXPECT_TRUE(text.starts_with(R"({"event_type":")" + type + R"(","data":{)")) << text;
  }
}

}  // namespace
}  // namespace drav
