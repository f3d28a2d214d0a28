// The refusals declared to the policy judge, per session, and when that
// list may be called complete.

#include "core/policy/permission_refusal_ledger.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace drav {
namespace {

// Sets the kind and the command and leaves the rest at its defaults. The command is what the
// ledger later declares as the target.
CanonicalAction LedgerShellAction(std::string command) {
  return CanonicalAction{.kind = ActionKind::kShell, .command = std::move(command)};
}

// Keeps the declared order, so comparing the ids also checks that the newest comes first.
std::vector<std::string> ToolUseIds(const PolicyJudgeRefusalsV1& declared) {
  std::vector<std::string> ids;
  for (const PolicyJudgeDeclaredRefusalV1& entry : declared.entries) ids.push_back(entry.tool_use_id);
  return ids;
}

// Each case records into a session bridged since start, then declares it.
TEST(PermissionRefusalLedgerTest, RecordsAndTheirCompleteness) {
  struct Case {
    std::string name;
    std::function<void(PermissionRefusalLedger&)> record;
    std::vector<std::string> declared_ids;
    bool complete;
  };
  // Four bytes in UTF-8 but two units in UTF-16, which lets a test tell the ledger's way of
  // counting from a byte count.
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::vector<Case> cases = {
      {"one refusal",
       [](PermissionRefusalLedger& l) { l.Record("s", "t1", std::nullopt, "Bash", LedgerShellAction("ls"), std::nullopt); },
       {"t1"}, true},
      {"newest first",
       [](PermissionRefusalLedger& l) {
         for (const char* id : {"t1", "t2", "t3"}) l.Record("s", id, std::nullopt, "Bash", LedgerShellAction("ls"), {});
       },
       {"t3", "t2", "t1"}, true},
      {"a tool use id of 129 units adds nothing",
       [](PermissionRefusalLedger& l) {
         // One unit over the limit of 128. The refusal is dropped whole rather than cut, and the
         // loss makes the session incomplete.
         l.Record("s", std::string(129, 'x'), std::nullopt, "Bash", LedgerShellAction("ls"), std::nullopt);
       },
       {}, false},
      {"a tool use id of 128 units, counted in UTF-16",
       [emoji](PermissionRefusalLedger& l) {
         std::string id;
         // 64 characters of two units are exactly 128 units, so this id is accepted although it
         // takes 256 bytes. Adding one letter makes 129, and that second record is the one that is
         // lost.
         for (int i = 0; i < 64; ++i) id += emoji;
         l.Record("s", id, std::nullopt, "Bash", LedgerShellAction("ls"), std::nullopt);
         l.Record("s", id + "x", std::nullopt, "Bash", LedgerShellAction("ls"), std::nullopt);
       },
       {std::string()}, false},
      {"an empty or absent tool use id adds nothing",
       [](PermissionRefusalLedger& l) {
         l.Record("s", "", std::nullopt, "Bash", LedgerShellAction("ls"), std::nullopt);
         l.Record("s", std::nullopt, std::nullopt, "Bash", LedgerShellAction("ls"), std::nullopt);
       },
       {}, false},
      {"no action adds nothing",
       [](PermissionRefusalLedger& l) { l.Record("s", "t1", std::nullopt, "Bash", std::nullopt, std::nullopt); },
       {}, false},
      {"a blank tool name is declared unknown",
       [](PermissionRefusalLedger& l) { l.Record("s", "t1", std::nullopt, " \t", LedgerShellAction("ls"), std::nullopt); },
       {"t1"}, false},
      {"the same tool use id twice without an approval id",
       [](PermissionRefusalLedger& l) {
         l.Record("s", "t1", std::nullopt, "Bash", LedgerShellAction("ls"), std::nullopt);
         // An empty approval id counts as none. The two records then cannot be told apart by
         // approval, so both stay listed but the session is no longer complete.
         l.Record("s", "t1", std::string(""), "Bash", LedgerShellAction("ls"), std::nullopt);
       },
       {"t1", "t1"}, false},
      {"the same tool use id with different approval ids",
       [](PermissionRefusalLedger& l) {
         // Distinct approval ids mark two separate refusals of one tool use, so both are kept and
         // nothing is in doubt.
         l.Record("s", "t1", std::string("ap-1"), "Bash", LedgerShellAction("ls"), std::string("turn-1"));
         l.Record("s", "t1", std::string("ap-2"), "Bash", LedgerShellAction("ls"), std::string("turn-1"));
       },
       {"t1", "t1"}, true},
      {"33 refusals keep the newest 32",
       [](PermissionRefusalLedger& l) {
         // Records t0 to t32. The oldest, t0, falls out, which leaves t32 down to t1 and an
         // incomplete list.
         for (int i = 0; i < 33; ++i) {
           l.Record("s", "t" + std::to_string(i), std::nullopt, "Bash", LedgerShellAction("ls"), std::nullopt);
         }
       },
       {}, false},
      {"another session's losses do not count",
       [](PermissionRefusalLedger& l) {
         // Marks the other session incomplete and then loses a record there too. Neither may touch
         // the session being declared.
         l.MarkIncomplete("other");
         l.Record("other", std::nullopt, std::nullopt, "Bash", LedgerShellAction("ls"), std::nullopt);
       },
       {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionRefusalLedger ledger;
    // Without this mark every case would be declared incomplete, and the expected flag would tell
    // nothing about the records.
    ledger.MarkBridgedSinceStart("s");
    c.record(ledger);
    const PolicyJudgeRefusalsV1 declared = ledger.Declare("s");
    EXPECT_EQ(declared.source, "bridge");
    EXPECT_EQ(declared.complete, c.complete);
    // Rows are picked out by the start of their name, so renaming one changes which checks it
    // gets. The rows for 33 refusals and for 128 units do not use their declared_ids.
    if (c.name.starts_with("33")) {
      ASSERT_EQ(declared.entries.size(), 32u);
      EXPECT_EQ(declared.entries.front().tool_use_id, "t32");
      EXPECT_EQ(declared.entries.back().tool_use_id, "t1");
    } else if (c.name.starts_with("a tool use id of 128")) {
      ASSERT_EQ(declared.entries.size(), 1u);
      EXPECT_EQ(declared.entries[0].tool_use_id.size(), 256u) << "64 four-byte characters";
    } else {
      EXPECT_EQ(ToolUseIds(declared), c.declared_ids);
    }
    if (c.name.starts_with("a blank")) {
      EXPECT_EQ(declared.entries[0].tool, "unknown");
      // The target comes from the action's command and survives the missing tool name.
      EXPECT_EQ(declared.entries[0].target, "ls");
    }
  }
}

// Over-long texts are cut at their UTF-16 limits, on a character boundary,
// and make the session incomplete.
TEST(PermissionRefusalLedgerTest, LongToolsAndTargetsAreCutToTheirLimits) {
  PermissionRefusalLedger ledger;
  ledger.MarkBridgedSinceStart("s");
  // Sits exactly at both limits, 256 units for the tool and 1024 for the target.
  ledger.Record("s", "t1", std::nullopt, std::string(256, 'b'), LedgerShellAction(std::string(1024, 'c')), std::nullopt);
  EXPECT_TRUE(ledger.Declare("s").complete) << "at the limits nothing is cut";
  // 1023 letters plus one two-unit character. A cut at 1024 would fall inside that character, so
  // it is dropped whole and 1023 units remain.
  std::string long_target = std::string(1023, 'c') + "\xF0\x9F\x98\x80";  // 1,025 units
  ledger.Record("s", "t2", std::nullopt, std::string(257, 'b'), LedgerShellAction(long_target), std::string("p"));
  const PolicyJudgeRefusalsV1 declared = ledger.Declare("s");
  EXPECT_FALSE(declared.complete);
  // Declaring does not empty the ledger: t1 was already declared above and is listed again, after
  // the newer t2.
  ASSERT_EQ(declared.entries.size(), 2u);
  EXPECT_EQ(declared.entries[0].tool, std::string(256, 'b'));
  EXPECT_EQ(declared.entries[0].target, std::string(1023, 'c')) << "a surrogate pair is never split";
  // The last argument of Record comes out as the prompt id.
  EXPECT_EQ(declared.entries[0].prompt_id, "p");
}

// Completeness needs the session to be relayed since start; an unknown
// session is declared incomplete and not created; MarkAllIncomplete is for
// good.
TEST(PermissionRefusalLedgerTest, CompletenessFlagsOnlyEverGoOneWay) {
  PermissionRefusalLedger ledger;
  EXPECT_EQ(ledger.Declare("never"), (PolicyJudgeRefusalsV1{.complete = false, .source = "bridge", .entries = {}}));
  ledger.Record("unbridged", "t1", std::nullopt, "Bash", LedgerShellAction("ls"), std::nullopt);
  EXPECT_FALSE(ledger.Declare("unbridged").complete);
  // The mark may follow a record. The refusal noted before it was kept, so the list becomes
  // complete.
  ledger.MarkBridgedSinceStart("unbridged");
  EXPECT_TRUE(ledger.Declare("unbridged").complete);
  // A relayed session without refusals gives an empty list that is complete, unlike the unknown
  // session above, whose empty list says nothing.
  ledger.MarkBridgedSinceStart("empty");
  EXPECT_TRUE(ledger.Declare("empty").complete);
  ledger.MarkAllIncomplete();
  EXPECT_FALSE(ledger.Declare("unbridged").complete);
  // A session first seen after MarkAllIncomplete is covered as well, and marking it as relayed
  // does not undo that.
  ledger.MarkBridgedSinceStart("fresh");
  EXPECT_FALSE(ledger.Declare("fresh").complete);
  EXPECT_EQ(ledger.Declare("fresh").source, "bridge");
}

}  // namespace
}  // namespace drav
