#include "daemon/orchestrator/resume/held_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drav {
namespace {

SendInputCommand Input(std::string agent_id, std::string text) {
  SendInputCommand command;
  command.agent_id = std::move(agent_id);
  command.text = std::move(text);
  return command;
}

std::vector<std::string> Texts(const std::vector<SendInputCommand>& commands) {
  std::vector<std::string> texts;
  for (const SendInputCommand& command : commands) texts.push_back(command.text);
  return texts;
}

TEST(HeldInputTest, HoldsEightForAnAwaitedAgentAndRefusesTheNinth) {
  HeldInput held;
  std::vector<std::string> sent;
  for (int i = 1; i <= 8; ++i) {
    sent.push_back("round " + std::to_string(i));
    EXPECT_EQ(held.TryHold(Input("p", sent.back()), true), ResumeHold::kHeld) << i;
  }
  EXPECT_EQ(held.TryHold(Input("p", "round 9"), true), ResumeHold::kQueueFull);
  // Other agents are not affected by a full queue.
  EXPECT_EQ(held.TryHold(Input("q", "other"), false), ResumeHold::kNotHeld);
  std::vector<SendInputCommand> released;
  while (std::optional<SendInputCommand> next = held.TakeOldest("p")) released.push_back(*next);
  EXPECT_EQ(Texts(released), sent);
  // The queue is gone: input for an agent that is back is delivered.
  EXPECT_EQ(held.TryHold(Input("p", "later"), false), ResumeHold::kNotHeld);
}

TEST(HeldInputTest, AnExistingQueueTakesLaterInputSoNothingOvertakesIt) {
  HeldInput held;
  ASSERT_EQ(held.TryHold(Input("p", "first"), true), ResumeHold::kHeld);
  // The agent is back (no longer awaited) but its queue is not released yet.
  EXPECT_EQ(held.TryHold(Input("p", "second"), false), ResumeHold::kHeld);
  EXPECT_EQ(Texts(held.TakeAll("p")), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(held.TakeAll("p").empty());
  EXPECT_FALSE(held.TakeOldest("p"));
}

}  // namespace
}  // namespace drav
