/*
 * Drives a PendingRequests table through short text scripts and compares the trace of answers with
 * an expected line. Each script gets a fresh table, so ids start at 1 again and the rows cannot
 * affect one another. A second test uses text ids and calls the table directly, because the script
 * runner parses its ids as integers.
 */
#include "core/async/pending_requests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace drav {
namespace {

// Runs `steps` on a fresh table and tells what each gave, space-separated.
// A step is "next" (a new id, registered with the waiter "r<id>"), "add <id>
// <waiter>", "take <id>", "remove <id>", "all" (take-all) or "size".
std::string RunPendingRequestSteps(const std::vector<std::string>& steps) {
  PendingRequests<std::string> table;
  std::string trace;
  for (const std::string& step : steps) {
    std::istringstream words(step);
    std::string op;
    int64_t id = 0;
    // A step without a number, such as "size", leaves id at 0; those branches never read it.
    words >> op >> id;
    std::string said;
    if (op == "next") {
      const int64_t next = table.NextId();
      table.Add(next, "r" + std::to_string(next));
      said = "next=" + std::to_string(next);
    } else if (op == "add") {
      std::string waiter;
      // Reads on from the same stream, so "add 1 other" gives id 1 above and the waiter "other"
      // here.
      words >> waiter;
      said = step + (table.Add(id, waiter) ? "=true" : "=false");
    } else if (op == "take") {
      const std::optional<std::string> taken = table.Take(id);
      said = step + "=" + taken.value_or("none");
    } else if (op == "remove") {
      table.Remove(id);
      // Remove adds nothing to the trace, not even a space; its effect shows in later steps, as
      // when "all" gives 1 and 3 after "remove 2".
      continue;
    } else if (op == "all") {
      said = "all=[";
      for (const auto& [taken_id, waiter] : table.TakeAll()) {
        // The text ends in '[' only before the first entry, so entries after it get a comma:
        // "[1:r1" becomes "[1:r1,3:r3".
        if (said.back() != '[') said += ",";
        said += std::to_string(taken_id) + ":" + waiter;
      }
      said += "]";
    } else if (op == "size") {
      said = "size=" + std::to_string(table.Size());
    } else {
      ADD_FAILURE() << "unknown step " << step;
    }
    trace += (trace.empty() ? "" : " ") + said;
  }
  return trace;
}

TEST(PendingRequestsTest, IdsAreNeverGivenTwiceAndEachRequestLeavesOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ids count from 1 and go on past requests that are gone",
       {"next", "next", "take 2", "remove 1", "all", "next"},
       "next=1 next=2 take 2=r2 all=[] next=3"},
      {"a request is taken once; an id never given, or taken, gives none",
       {"next", "take 1", "take 1", "take 7", "remove 7", "size"},
       "next=1 take 1=r1 take 1=none take 7=none size=0"},
      {"take-all gives every pending request in id order and leaves none",
       {"next", "next", "next", "remove 2", "all", "all", "size", "take 1", "next"},
       "next=1 next=2 next=3 all=[1:r1,3:r3] all=[] size=0 take 1=none next=4"},
      {"adding under a pending id keeps the first waiter",
       {"next", "add 1 other", "take 1", "add 1 again", "take 1"},
       "next=1 add 1 other=false take 1=r1 add 1 again=true take 1=again"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunPendingRequestSteps(c.steps), c.expected) << c.name;
  }
}

// A protocol whose ids are texts: a fixed id beside ones spelled from the
// numbers, each taken once, the rest in the order of their texts.
TEST(PendingRequestsTest, TextIdsAreKeptAndTakenLikeNumbers) {
  PendingRequests<int, std::string> table;
  EXPECT_TRUE(table.Add("init-state", 0));
  EXPECT_TRUE(table.Add("drav-" + std::to_string(table.NextId()), 1));
  EXPECT_TRUE(table.Add("drav-" + std::to_string(table.NextId()), 2));
  // The two NextId calls above gave 1 and 2, so "drav-2" is already pending. This add is refused
  // and waiter 2 stays, as the take-all below confirms.
  EXPECT_FALSE(table.Add("drav-2", 3));
  EXPECT_EQ(table.Take("drav-1"), 1);
  EXPECT_EQ(table.Take("drav-1"), std::nullopt);
  const std::vector<std::pair<std::string, int>> rest = table.TakeAll();
  // "drav-2" sorts before "init-state", although "init-state" was added first.
  EXPECT_EQ(rest, (std::vector<std::pair<std::string, int>>{{"drav-2", 2}, {"init-state", 0}}));
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace drav
