/*
 * Checks the text form of evidence references: a source part followed by "@n", "@n-m" or "#gXtY".
 * Parsing is strict, so that each accepted text can be rendered back to the same characters. The
 * source part keeps its percent escapes in a parsed reference, and a separate call decodes it to
 * the source id. Plan lanes are a further kind of source with a fixed shape of their own.
 */
#include "eval/evidence_ref_text.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace drav {
namespace {

// 32 lowercase digits, the exact length a plan lane needs.
constexpr std::string_view kLaneHex = "0123456789abcdef0123456789abcdef";

// An empty parsed value means that the text must be refused.
struct RefCase {
  std::string text;
  std::optional<EvidenceRef> parsed;
};

TEST(EvidenceRefTextTest, ParsesTheThreeFormsAndRendersThemBackUnchanged) {
  const std::string lane = "PlanLane-" + std::string(kLaneHex) + "-a";
  // A single revision fills both numbers with the same value, and "@3-3" has to remain a range, or
  // it would be rendered back as "@3". For turns the numbers are those after g and t, where g
  // reaches the 64-bit maximum and t the 32-bit one; one more is refused. Leading zeros and signs
  // are refused as well: "@07" would come back as "@7".
  const RefCase cases[] = {
      {"AgentSession-x@7", EvidenceRef{"AgentSession-x", 7, 7, EvidenceRefKind::kRevision}},
      {"AgentSession-x@0", EvidenceRef{"AgentSession-x", 0, 0, EvidenceRefKind::kRevision}},
      {"AgentSession-x@3-3", EvidenceRef{"AgentSession-x", 3, 3, EvidenceRefKind::kRange}},
      {"AgentSubsession-y@2-9", EvidenceRef{"AgentSubsession-y", 2, 9, EvidenceRefKind::kRange}},
      {"AgentSession-@5", EvidenceRef{"AgentSession-", 5, 5, EvidenceRefKind::kRevision}},
      {"AgentSession%2Dx@5", EvidenceRef{"AgentSession%2Dx", 5, 5, EvidenceRefKind::kRevision}},
      {"AgentSession-%C3%BC@1", EvidenceRef{"AgentSession-%C3%BC", 1, 1, EvidenceRefKind::kRevision}},
      {"AgentSession-x#g1t2", EvidenceRef{"AgentSession-x", 1, 2, EvidenceRefKind::kTurn}},
      {"AgentSession-x#g9223372036854775807t2147483647",
       EvidenceRef{"AgentSession-x", 9223372036854775807, 2147483647, EvidenceRefKind::kTurn}},
      {lane + "@4", EvidenceRef{lane, 4, 4, EvidenceRefKind::kRevision}},
      {"AgentSession-x@9223372036854775807",
       EvidenceRef{"AgentSession-x", 9223372036854775807, 9223372036854775807, EvidenceRefKind::kRevision}},
      // Failures.
      {"", std::nullopt},
      {"AgentSession-x", std::nullopt},
      {"AgentSession-x@9-3", std::nullopt},
      {"AgentSession-x@07", std::nullopt},
      {"AgentSession-x@", std::nullopt},
      {"AgentSession-x@+7", std::nullopt},
      {"AgentSession-x@-7", std::nullopt},
      {"AgentSession-x@7-", std::nullopt},
      {"AgentSession-x@ 7", std::nullopt},
      {"AgentSession-x@\xD9\xA3", std::nullopt},  // an Arabic-Indic digit
      {"AgentSession-x@9223372036854775808", std::nullopt},
      {"@5", std::nullopt},
      {"x@5", std::nullopt},
      {"agentsession-x@5", std::nullopt},
      {"AgentSession-\xC3\xBC@1", std::nullopt},  // a raw non-ASCII letter
      {"AgentSession-%C3@1", std::nullopt},        // not UTF-8 once decoded
      {"AgentSession-%ED%A0%80@1", std::nullopt},  // an encoded surrogate
      {"AgentSession-%G1@1", std::nullopt},
      {"AgentSession-%4@1", std::nullopt},
      {"AgentSession-x%@1", std::nullopt},
      {"AgentSession-x#g1t2147483648", std::nullopt},
      {"AgentSession-x#gt2", std::nullopt},
      {"AgentSession-x#g1t", std::nullopt},
      {"AgentSession-x#h1t2", std::nullopt},
      {"AgentSession-x#g01t2", std::nullopt},
      {"AgentSession-x#g1t2@3", std::nullopt},
  };
  for (const RefCase& c : cases) {
    const std::optional<EvidenceRef> parsed = EvidenceRefText::TryParse(c.text);
    EXPECT_EQ(parsed, c.parsed) << c.text;
    // This holds the parser to one spelling per reference: a second accepted spelling could not
    // survive the trip back.
    if (parsed) EXPECT_EQ(EvidenceRefText::ToString(*parsed), c.text);
  }
}

// Escapes are read in either letter case. The prefix is tested on the decoded text, so
// "%41gentSession-1" passes, and bytes that are not UTF-8, such as FF, give no id.
TEST(EvidenceRefTextTest, DecodesSourcePartsToSourceIds) {
  EXPECT_EQ(EvidenceRefText::TryDecodeSource("AgentSession%2Dx"), "AgentSession-x");
  EXPECT_EQ(EvidenceRefText::TryDecodeSource("AgentSession-%c3%bcber"), "AgentSession-\xC3\xBC" "ber");
  EXPECT_EQ(EvidenceRefText::TryDecodeSource("AgentSubsession-a%2Fb"), "AgentSubsession-a/b");
  EXPECT_EQ(EvidenceRefText::TryDecodeSource("%41gentSession-1"), "AgentSession-1");
  EXPECT_EQ(EvidenceRefText::TryDecodeSource("Session-1"), std::nullopt);
  EXPECT_EQ(EvidenceRefText::TryDecodeSource("AgentSession-%FF"), std::nullopt);
}

TEST(EvidenceRefTextTest, RecognisesPlanLanes) {
  const std::string hex(kLaneHex);
  // The part after the digits may contain hyphens but may not be empty. The case with 31 digits
  // and "-ab" is as long as 32 digits with "-a", so a check of the total length alone would let it
  // through.
  const std::pair<std::string, bool> cases[] = {
      {"PlanLane-" + hex + "-a", true},
      {"PlanLane-" + hex + "-lane-two", true},
      {"PlanLane-" + hex + "-", false},
      {"PlanLane-0123456789ABCDEF0123456789abcdef-a", false},
      {"PlanLane-" + hex.substr(1) + "-ab", false},
      {"PlanLane-" + hex + "xa", false},
      {"planlane-" + hex + "-a", false},
  };
  for (const auto& [text, lane] : cases) EXPECT_EQ(EvidenceRefText::IsPlanLane(text), lane) << text;
  // A plan lane passes as a source and, having no escapes, decodes to itself.
  EXPECT_EQ(EvidenceRefText::TryDecodeSource("PlanLane-" + hex + "-a"), "PlanLane-" + hex + "-a");
}

}  // namespace
}  // namespace drav
