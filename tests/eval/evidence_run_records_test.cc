/*
 * Small checks of the values that describe an evidence run: the wire words of the routes, the run
 * file's view of a source, and the time reserved for a question.
 */
#include "eval/evidence_run_records.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "eval/evidence_route.h"
#include "eval/evidence_scope_client.h"

namespace drav {
namespace {

TEST(EvidenceRunRecordsTest, RouteWireWordsAndAnOutOfRangeValue) {
  EXPECT_EQ(ToWire(EvidenceRoute::kOneShot), "evidence_one_shot");
  EXPECT_EQ(ToWire(EvidenceRoute::kRetrieval), "evidence_retrieval");
  try {
    // The enum has a fixed underlying type, so holding a 2 is well defined. ToWire must throw for
    // it and not return some word.
    ToWire(static_cast<EvidenceRoute>(2));
    ADD_FAILURE() << "no error for the value 2";
  } catch (const std::out_of_range& error) {
    EXPECT_NE(std::string(error.what()).find("'route'"), std::string::npos) << error.what();
  }
}

TEST(EvidenceRunRecordsTest, RunSourceIsAvailableOnlyForTheExactWord) {
  EvidenceSourceDto source{.source_id = "AgentSession-1", .kind = "root", .session_id = "s1",
                           .revision_cutoff = 40, .first_revision = 3, .turn_count = 6,
                           .availability = "available"};
  EXPECT_EQ(EvidenceRunSource::From(source),
            (EvidenceRunSource{.source_id = "AgentSession-1", .kind = "root", .available = true,
                               .first_revision = 3, .revision_cutoff = 40, .turn_count = 6}));
  // The comparison is exact: another case or an empty word counts as not available.
  for (const char* word : {"unavailable", "Available", ""}) {
    source.availability = word;
    EXPECT_FALSE(EvidenceRunSource::From(source).available) << word;
  }
  source.turn_count.reset();
  EXPECT_EQ(EvidenceRunSource::From(source).turn_count, std::nullopt);
}

TEST(EvidenceRunRecordsTest, HeadroomsFollowTheJudgeLimits) {
  using std::chrono::minutes;
  // Both lie below the 30 minutes a scope lasts by default; a larger headroom would force a
  // renewal at each check.
  EXPECT_EQ(EvidenceScopeClient::QuestionHeadroom(EvidenceRoute::kOneShot), minutes(8));
  EXPECT_EQ(EvidenceScopeClient::QuestionHeadroom(EvidenceRoute::kRetrieval), minutes(13));
}

}  // namespace
}  // namespace drav
