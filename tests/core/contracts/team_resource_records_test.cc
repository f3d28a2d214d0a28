// The records of passes, catch-up, what-else, pages, sharing and the harness
// title hook, against fixtures written from their wire tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/contracts/harness_title_hook.h"
#include "core/contracts/page_records.h"
#include "core/contracts/pass_records.h"
#include "core/contracts/sharing_records.h"
#include "tests/support/contract_fixtures.h"

namespace drav {
namespace {

using testing_support::ReadsAndWritesBack;

using testing_support::At;
using testing_support::ReadsBack;
using testing_support::Written;

// Checks how these records are read from JSON and written back. Fixture tests hand a file name and
// the context options below to ReadsAndWritesBack and compare members of the record it returns;
// shorter records go through ReadsBack with their JSON inline. The other tests call json::Read,
// json::Write and Written to pin down what absent, null, mistyped and unknown members do. The
// tests share no state but this constant, so they can run in any order.
const json::Options kContext = json::ContextOptions();

TEST(PassRecordsTest, FixturesReadAndWriteBack) {
  const auto pass = ReadsAndWritesBack<PassDto>("pass.context.json", kContext);
  EXPECT_EQ(pass.pass_id, "pass-1");
  EXPECT_EQ(pass.suggested_prompts, (std::vector<std::string>{"Run the tests", "Open the PR"}));
  EXPECT_EQ(pass.accepted_at, At("2026-05-01T12:30:00.5+02:00"));
  EXPECT_EQ(pass.take_over_source_session_id, "sess-9");
  // Both members are optional, and reaching through an empty optional is undefined behaviour, so
  // the ASSERT ends the test before the at(0) calls below.
  ASSERT_TRUE(pass.applied_grants && pass.delivery);
  // Braced values fill the members by position, so the order of the four texts has to follow the
  // order in which the record declares them.
  EXPECT_EQ(pass.applied_grants->at(0), (PassSharingGrantDto{"session", "sess-9", "read", "comment"}));
  EXPECT_EQ(pass.delivery->at(0).text, "Alice passed you a session");
  EXPECT_EQ(pass.stay_hidden_session_ids, std::vector<std::string>{});

  const auto minimal = ReadsAndWritesBack<StartPassBody>("start_pass_body.minimal.context.json", kContext);
  // Sets two members and leaves the rest at their defaults, so the comparison also fails if
  // another member picks up a value from the minimal fixture.
  StartPassBody only_kind_and_recipient;
  only_kind_and_recipient.kind = "message";
  only_kind_and_recipient.recipient_id = "user-b";
  EXPECT_EQ(minimal, only_kind_and_recipient);
  const auto started = ReadsAndWritesBack<StartPassResponseDto>("start_pass_response.context.json", kContext);
  EXPECT_EQ(started.approval_text, "Share page art-1 with Bob?");
  EXPECT_TRUE(started.drav_only);
  const auto catch_up = ReadsAndWritesBack<CatchUpDto>("catch_up.context.json", kContext);
  ASSERT_TRUE(catch_up.released);
  // The size is pinned before at(0) and at(1), because the two entries cover different cases: the
  // first carries a colleague text, the second has none.
  ASSERT_EQ(catch_up.released->size(), 2u);
  EXPECT_EQ(catch_up.released->at(0).colleague_text,
            (ColleagueTextDto{"From Alice", "Finish it", std::nullopt, std::vector<std::string>{"Start here"}}));
  EXPECT_EQ(catch_up.released->at(1).colleague_text, std::nullopt);
  const auto what_else = ReadsAndWritesBack<WhatElseDto>("what_else.context.json", kContext);
  EXPECT_EQ(what_else.points, (std::vector<WhatElseFindingDto>{{"decision", "Chose Postgres", "sess-9", 14}}));

  // The inline JSON spells out null members, such as avatar_url in the next check, because these
  // records write an absent value as null.
  EXPECT_TRUE(ReadsBack<UserSurfacesDto>(R"({"passes":true})").passes);
  EXPECT_EQ(ReadsBack<UserCandidatesDto>(R"({"candidates":[{"id":"user-b","display_name":"Bob","avatar_url":null}]})")
                .candidates,
            (std::vector<UserCandidateDto>{{"user-b", "Bob", std::nullopt}}));
  EXPECT_EQ(ReadsBack<PassRefusalDto>(R"({"code":"not_shareable","reason":"Private","share_url":"https://s.example/1"})"),
            (PassRefusalDto{"not_shareable", "Private", "https://s.example/1"}));
  EXPECT_EQ(ReadsBack<ApprovePassBody>(R"({"via":"cli"})").via, "cli");
  // An empty applied_grants must arrive as a present, empty list, while a null reason arrives as
  // nullopt. The two are different answers on this wire.
  EXPECT_EQ(ReadsBack<PassApprovalResponseDto>(
                R"({"outcome":"applied","state":"delivered","applied_grants":[],"follow_up_not_before":"2026-05-03T09:00:00+00:00","reason":null})"),
            (PassApprovalResponseDto{"applied", "delivered", std::vector<PassSharingGrantDto>{},
                                     At("2026-05-03T09:00:00+00:00"), std::nullopt}));
  EXPECT_EQ(ReadsBack<DeclareLooseEndBody>(
                R"({"text":"Write the docs","session_id":"sess-9","not_before":"2026-05-04T00:00:00+00:00"})"),
            (DeclareLooseEndBody{"Write the docs", "sess-9", At("2026-05-04T00:00:00+00:00")}));
}

TEST(PassRecordsTest, AbsentAndNullMembers) {
  // Without "drav_only" the flag is false, and it is written last.
  const auto started = json::Read<StartPassResponseDto>(R"({"pass_id":"p","state":"s"})").value();
  EXPECT_FALSE(started.drav_only);
  EXPECT_EQ(Written(started),
            R"({"pass_id":"p","state":"s","grants":null,"approval_text":null,"expires_at":null,)"
            R"("follow_up_not_before":null,"drav_only":false})");
  // An empty list and a null list stay apart.
  EXPECT_EQ(json::Read<PassDto>(R"({"applied_grants":[]})").value().applied_grants,
            std::vector<PassSharingGrantDto>{});
  EXPECT_EQ(json::Read<PassDto>(R"({"applied_grants":null})").value().applied_grants, std::nullopt);
  const auto pass = json::Read<PassDto>("{}").value();
  // An absent time is accepted and becomes the default value, year 1 at offset zero. Code that
  // needs a real time has to compare against that default, since the member is not optional.
  EXPECT_EQ(pass.sent_at, json::DateTimeOffset{});
  // The default time is written out like any other, not as null, so reading {} and writing it back
  // adds a concrete timestamp.
  EXPECT_NE(Written(pass).find(R"("sent_at":"0001-01-01T00:00:00+00:00")"), std::string::npos);
  // The whole text is compared, which fixes the member order as well as the three nulls.
  EXPECT_EQ(Written(json::Read<CatchUpDto>("{}").value()), R"({"notices":null,"next_cursor":null,"released":null})");
  // An absent turn reads as 0, so the record cannot tell it apart from a turn sent as 0.
  EXPECT_EQ(json::Read<WhatElseFindingDto>("{}").value().turn, 0);
  // Members are matched by their exact wire names.
  EXPECT_EQ(json::Read<CatchUpPassDto>(R"({"PassId":"p","passId":"p"})").value().pass_id, "");
  // Leaving sent_at out is fine, as shown above, but a member that is present must hold a valid
  // time: null and free text both fail the whole read.
  for (const char* refused : {R"({"sent_at":null})", R"({"sent_at":"yesterday"})"}) {
    EXPECT_FALSE(json::Read<PassDto>(refused)) << refused;
  }
  // The flag follows the same rule: absent gives false, an explicit null is an error.
  EXPECT_FALSE(json::Read<StartPassResponseDto>(R"({"drav_only":null})"));
  // No conversion is attempted: null, the number 3 in quotes and the fraction 1.5 are all refused
  // for an integer member.
  for (const char* refused : {R"({"turn":null})", R"({"turn":"3"})", R"({"turn":1.5})"}) {
    EXPECT_FALSE(json::Read<WhatElseFindingDto>(refused)) << refused;
  }
  EXPECT_FALSE(json::Read<DeclareLooseEndBody>(R"({"not_before":null})"));
}

TEST(PageRecordsTest, FixturesReadAndWriteBack) {
  const auto detail = ReadsAndWritesBack<ArtefactDetailDto>("artefact_detail.context.json", kContext);
  EXPECT_EQ(detail.artefact.updated_at, At("2026-05-01T12:00:00-05:00"));
  EXPECT_EQ(detail.artefact.object_key, "artefact:art-1");
  ASSERT_TRUE(detail.artefact.shared_with);
  EXPECT_EQ(detail.artefact.shared_with->at(0).relation, (SharingRelationDto{"owner", "Owner"}));
  EXPECT_EQ(detail.work_items_not_linked, std::vector<std::string>{"ENG-404"});
  const auto search = ReadsAndWritesBack<PageSearchResponseDto>("page_search_response.context.json", kContext);
  ASSERT_TRUE(search.pages);
  EXPECT_EQ(search.pages->at(0).matched_in, "text");
  EXPECT_EQ(search.pages->at(0).owner_display_name, "Alice");
  const auto body = ReadsAndWritesBack<PageResponseBody>("page_response_body.context.json", kContext);
  EXPECT_EQ(body.version, 2);
  const auto published = ReadsAndWritesBack<PublishArtefactBody>("publish_artefact_body.context.json", kContext);
  EXPECT_EQ(published.html, "<html><body>Done</body></html>");
  EXPECT_EQ(published.work_items, std::vector<std::string>{"ENG-1"});

  EXPECT_EQ(ReadsBack<ArtefactListDto>(R"({"artefacts":[]})").artefacts, std::vector<ArtefactDto>{});
  // The limit is 64 bits wide.
  EXPECT_EQ(ReadsBack<ArtefactErrorDto>(R"({"code":"too_large","message":"Too large","limit":5000000000})").limit,
            5'000'000'000);
  EXPECT_EQ(ReadsBack<PublishArtefactVersionBody>(R"({"html":"x","sources":["s"],"kind":"adr"})"),
            (PublishArtefactVersionBody{"x", std::vector<std::string>{"s"}, "adr"}));
}

// The payload may be any JSON value and must come back with its spelling intact: -1.5e3 may not
// turn into -1500. A payload of null counts as present, unlike a missing one, which the end of
// this block treats separately.
TEST(PageRecordsTest, PayloadIsKeptAsReadAndAbsentMembersAreWritten) {
  for (const char* payload : {R"({"a":[1,2]})", "[]", R"("text")", "-1.5e3", "true", "null"}) {
    const std::string text = std::string(R"({"version":1,"payload":)") + payload + "}";
    const auto body = json::Read<PageResponseBody>(text);
    ASSERT_TRUE(body) << payload;
    EXPECT_EQ(Written(*body), text);
  }
  // Without a payload there is nothing to write: the write fails instead of
  // inventing one.
  const auto empty = json::Read<PageResponseBody>(R"({"version":1})").value();
  // Reading without a payload succeeds and the failure shows up at the write, so a caller building
  // this body must check the result of json::Write.
  EXPECT_FALSE(json::Write(empty));

  // Also shows that the two empty optionals at the end are written as null, not dropped.
  EXPECT_EQ(Written(PublishArtefactBody{"T", "<p>", "d", std::vector<std::string>{"s"}, std::nullopt, std::nullopt}),
            R"({"title":"T","html":"\u003Cp\u003E","description":"d","sources":["s"],"kind":null,"work_items":null})");
  const auto listed = json::Read<ArtefactDto>(R"({"artefact_id":"a"})").value();
  EXPECT_EQ(listed.object_key, std::nullopt);
  EXPECT_EQ(listed.updated_at, json::DateTimeOffset{});
  // The nested artefact is read from an empty object, so this checks that a detail made wholly of
  // defaults can still be written.
  EXPECT_EQ(Written(json::Read<ArtefactDetailDto>(R"({"artefact":{}})").value()).substr(0, 1), "{");
  EXPECT_NE(Written(json::Read<ArtefactDetailDto>(R"({"artefact":{}})").value()).find(R"("work_items_not_linked":null)"),
            std::string::npos);
  // The limit is optional, so null is accepted here, in contrast to the time, flag and integer
  // members refused elsewhere in these tests.
  EXPECT_EQ(json::Read<ArtefactErrorDto>(R"({"limit":null})").value().limit, std::nullopt);
}

TEST(SharingRecordsTest, FixturesReadAndWriteBack) {
  const auto sharing = ReadsAndWritesBack<SharingDto>("sharing.context.json", kContext);
  // Unlike applied_grants on a pass, grants is a plain list with no null state, so its size can be
  // read directly. The check guards the indexing below.
  ASSERT_EQ(sharing.grants.size(), 1u);
  // Keys and relation ids are opaque: blanks, colons and capitals survive.
  EXPECT_EQ(sharing.grants[0].audience.key, "Team:Eng Leads");
  EXPECT_EQ(sharing.grants[0].relation, (SharingRelationDto{"editor", "editor"}));
  EXPECT_EQ(sharing.grants[0].relations.size(), 2u);
  const auto candidates = ReadsAndWritesBack<SharingCandidatesDto>("sharing_candidates.context.json", kContext);
  ASSERT_EQ(candidates.candidates.size(), 1u);
  EXPECT_TRUE(candidates.candidates[0].audience.inactive);
  EXPECT_EQ(candidates.candidates[0].default_relation, "viewer");

  EXPECT_EQ(ReadsBack<SetSharingGrantBody>(R"({"relation":"viewer"})").relation, "viewer");
  EXPECT_EQ(ReadsBack<SharingErrorDto>(R"({"code":"forbidden","message":"Only the owner can share"})"),
            (SharingErrorDto{"forbidden", "Only the owner can share"}));
  // The relation is an object holding an id and a label, nested in the grant beside the audience.
  // The false inactive flag is written out too.
  EXPECT_EQ(ReadsBack<SharedGrantDto>(
                R"({"audience":{"key":"k","name":"n","kind":"user","detail":null,"avatar_url":null,"inactive":false},"relation":{"relation":"r","label":"L"}})")
                .relation.label,
            "L");
}

TEST(SharingRecordsTest, MalformedMembersAreRefused) {
  // The three texts fail at different depths: a null flag at the top, a relation given as text
  // where an object is expected, and a null flag inside a grant.
  for (const char* refused : {R"({"can_manage":null})", R"({"grants":[{"relation":"editor"}]})",
                              R"({"grants":[{"removable":null}]})"}) {
    EXPECT_FALSE(json::Read<SharingDto>(refused)) << refused;
  }
  // The reverse of the grant's case: in this body the relation is plain text, so an object is
  // refused. The default_relation of a candidate follows the same rule.
  EXPECT_FALSE(json::Read<SetSharingGrantBody>(R"({"relation":{"relation":"x"}})"));
  EXPECT_FALSE(json::Read<SharingCandidateDto>(R"({"default_relation":{}})"));
  EXPECT_FALSE(json::Read<SharingAudienceDto>(R"({"inactive":null})"));
  // An unknown member is skipped on reading and lost on writing, and absent grants come back as []
  // because the list cannot be null.
  const auto sharing = json::Read<SharingDto>(R"({"can_manage":true,"extra":[1]})").value();
  EXPECT_EQ(Written(sharing), R"({"can_manage":true,"manage_refusal":null,"grants":[]})");
}

TEST(HarnessTitleHookTest, ChangeTimeIsLeftOutWhenNone) {
  // An empty changed_at drops the member altogether, where the records above write null. A reader
  // of this hook therefore sees no changed_at key.
  EXPECT_EQ(Written(HarnessTitleHook{"s", "t", "auto", std::nullopt}), R"({"session_id":"s","title":"t","kind":"auto"})");
  const std::string with_time =
      R"({"session_id":"s","title":"t","kind":"rename","changed_at":"2024-03-01T10:00:00+00:00"})";
  EXPECT_EQ(ReadsBack<HarnessTitleHook>(with_time).changed_at, At("2024-03-01T10:00:00+00:00"));
}

}  // namespace
}  // namespace drav
