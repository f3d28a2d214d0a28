#include "daemon/orchestrator/steering/dispatched_input_ledger.h"

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

json::Guid LedgerTestGuid(uint8_t n) {
  json::Guid id;
  id.bytes[15] = n;
  return id;
}

// A dispatch is admitted once; its copies are answered from the ledger with
// the state it reached; taken may become dropped but never back.
TEST(DispatchedInputLedgerTest, StatesMoveForwardOnly) {
  testing_support::ManualClock clock;
  DispatchedInputLedger ledger(clock);
  const json::Guid id = LedgerTestGuid(1);

  EXPECT_EQ(ledger.Peek(id), DispatchLookup{});
  EXPECT_EQ(ledger.Admit(id), DispatchLookup{}) << "new";
  EXPECT_EQ(ledger.Admit(id).state, DispatchState::kInFlight) << "a copy while the first is delivered";

  ledger.Settle(id, DispatchState::kTaken, std::nullopt);
  EXPECT_EQ(ledger.Admit(id).state, DispatchState::kTaken);
  ledger.Settle(id, DispatchState::kDropped, "delivery_failed");
  EXPECT_EQ(ledger.Peek(id), (DispatchLookup{DispatchState::kDropped, "delivery_failed"}));
  ledger.Settle(id, DispatchState::kTaken, std::nullopt);
  EXPECT_EQ(ledger.Peek(id), (DispatchLookup{DispatchState::kDropped, "delivery_failed"})) << "dropped is final";
  ledger.Settle(id, DispatchState::kDropped, "turn_not_started");
  EXPECT_EQ(ledger.Peek(id).reason, "turn_not_started") << "a later drop overwrites the reason";

  const json::Guid unknown = LedgerTestGuid(2);
  ledger.Settle(unknown, DispatchState::kDropped, "x");
  EXPECT_EQ(ledger.Peek(unknown), DispatchLookup{}) << "settling never inserts";
  EXPECT_EQ(ledger.Size(), 1u);

  ledger.Forget(id);
  EXPECT_EQ(ledger.Admit(id), DispatchLookup{}) << "a forgotten dispatch is new again";
}

// Entries are kept 900 s after their last touch, strictly: at exactly 900 s
// a resend is still answered, one second later it is new. Admission and
// settlement both touch; peeking does not.
TEST(DispatchedInputLedgerTest, RetentionCountsFromTheLastTouch) {
  testing_support::ManualClock clock;
  DispatchedInputLedger ledger(clock);
  const json::Guid id = LedgerTestGuid(1);
  const json::Guid other = LedgerTestGuid(2);

  ledger.Admit(id);
  clock.Advance(600s);
  ledger.Settle(id, DispatchState::kTaken, std::nullopt);  // touched at 600 s
  clock.Advance(900s);                                     // 1500 s: exactly 900 s
  EXPECT_EQ(ledger.Peek(id).state, DispatchState::kTaken);
  EXPECT_EQ(ledger.Admit(id).state, DispatchState::kTaken) << "900 s is not more than 900 s";

  clock.Advance(900s);
  ledger.Peek(id);
  clock.Advance(1s);  // 901 s since the admission touched it
  EXPECT_EQ(ledger.Peek(id).state, DispatchState::kTaken) << "expiry happens at admission";
  EXPECT_EQ(ledger.Admit(other), DispatchLookup{});
  EXPECT_EQ(ledger.Peek(id), DispatchLookup{}) << "swept by the admission of another dispatch";
  EXPECT_EQ(ledger.Admit(id), DispatchLookup{}) << "typed as new";
}

}  // namespace
}  // namespace drav
