#include "core/contracts/accounts_snapshot.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(AccountsSnapshotTest, RoundTripsWithItsWireNamesAndNulls) {
  AccountsSnapshotDto snapshot;
  snapshot.host_id = "host-1";
  snapshot.revision = 42;
  AccountViewDto full{.id = "a1",
                      .vendor = "codex",
                      .directory = "/h/.codex",
                      .directory_key = "/h/.codex",
                      .label = "work",
                      .recording_state = "recording",
                      .email = "me@example.com",
                      .org_id = "org-1",
                      .org_name = "Org",
                      .plan = "pro",
                      .vendor_account_id = "acct-9",
                      .sign_in = "chatgpt",
                      .generation = 3,
                      .refreshed_at = json::DateTimeOffset::Parse("2025-05-01T12:00:00.5+02:00"),
                      .refresh_error = "expired",
                      .limits_error = "throttled"};
  full.reading = AccountReadingDto{.generation = 3, .windows = {UsageWindowDto{.used_percent = 12.5}}, .plan = "pro"};
  snapshot.accounts.push_back(full);
  snapshot.accounts.push_back(AccountViewDto{.id = "a2",
                                             .vendor = "claude",
                                             .directory = "/h/.claude",
                                             .directory_key = "/h/.claude",
                                             .label = "home",
                                             .recording_state = "not_wired"});
  snapshot.defaults.push_back(DefaultDirectoryDto{"claude", "/h/.claude", "/h/.claude"});
  snapshot.defaults.push_back(DefaultDirectoryDto{"codex", "~bad", "~bad"});

  const std::string text = json::Write(snapshot).value();
  EXPECT_EQ(text,
            R"({"host_id":"host-1","revision":42,"accounts":[)"
            R"({"id":"a1","vendor":"codex","directory":"/h/.codex","directory_key":"/h/.codex","label":"work",)"
            R"("recording_state":"recording","email":"me@example.com","org_id":"org-1","org_name":"Org",)"
            R"("plan":"pro","vendor_account_id":"acct-9","sign_in":"chatgpt","generation":3,)"
            R"("refreshed_at":"2025-05-01T12:00:00.5+02:00","refresh_error":"expired","limits_error":"throttled",)"
            R"("reading":{"generation":3,"windows":[{"limit_id":"","window_minutes":0,"used_percent":12.5,"resets_at":null,)"
            R"("confirmed_at":null}],"plan":"pro","credits":null,"blocked":null,"metadata_at":null}},)"
            R"({"id":"a2","vendor":"claude","directory":"/h/.claude","directory_key":"/h/.claude","label":"home",)"
            R"("recording_state":"not_wired","email":null,"org_id":null,"org_name":null,"plan":null,)"
            R"("vendor_account_id":null,"sign_in":null,"generation":0,"refreshed_at":null,"refresh_error":null,)"
            R"("limits_error":null,"reading":null}],)"
            R"("defaults":[{"vendor":"claude","directory":"/h/.claude","directory_key":"/h/.claude"},)"
            R"({"vendor":"codex","directory":"~bad","directory_key":"~bad"}]})");
  EXPECT_EQ(json::Read<AccountsSnapshotDto>(text).value(), snapshot);

  // Absent members read as null (0 for the integers); unknown ones are skipped.
  const auto sparse = json::Read<AccountsSnapshotDto>(R"({"accounts":[{"id":"x","extra":1}],"later":true})").value();
  ASSERT_EQ(sparse.accounts.size(), 1u);
  EXPECT_EQ(sparse.accounts[0], AccountViewDto{.id = "x"});
  EXPECT_EQ(sparse.revision, 0);
  EXPECT_TRUE(sparse.defaults.empty());
}

TEST(AccountsSnapshotTest, ReadingRecordsWithBlocksCreditsAndTheirFailures) {
  const auto at = json::DateTimeOffset::Parse("2025-05-01T12:00:00+00:00").value();
  const AccountReadingDto reading{
      .generation = 7,
      .windows = {UsageWindowDto{.limit_id = "5h", .window_minutes = 300, .used_percent = 0.1, .resets_at = at}},
      .plan = std::nullopt,
      .credits = CreditsDto{.has_credits = true, .unlimited = false, .balance = "12.00"},
      .blocked = BlockedMarkerDto{.blocked_at = at,
                                  .cleared_at = std::nullopt,
                                  .constraints = {BlockConstraintDto{.limit_id = "5h", .signaled_at = at}}},
      .metadata_at = std::nullopt};
  const std::string text = json::Write(reading).value();
  EXPECT_EQ(text,
            R"({"generation":7,"windows":[{"limit_id":"5h","window_minutes":300,"used_percent":0.1,)"
            R"("resets_at":"2025-05-01T12:00:00+00:00","confirmed_at":null}],"plan":null,)"
            R"("credits":{"has_credits":true,"unlimited":false,"balance":"12.00"},)"
            R"("blocked":{"blocked_at":"2025-05-01T12:00:00+00:00","cleared_at":null,"constraints":[)"
            R"({"limit_id":"5h","window_minutes":null,"resets_at":null,"signaled_at":"2025-05-01T12:00:00+00:00"}]},)"
            R"("metadata_at":null})");
  EXPECT_EQ(json::Read<AccountReadingDto>(text).value(), reading);

  // A share that is not a finite number is not written.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(json::Write(UsageWindowDto{.used_percent = bad}).has_value());
  }
  // No signal time reads as the zero date-time; a null one does not read.
  EXPECT_EQ(json::Read<BlockConstraintDto>(R"({"limit_id":null})").value().signaled_at, json::DateTimeOffset{});
  EXPECT_FALSE(json::Read<BlockConstraintDto>(R"({"signaled_at":null})").has_value());
  EXPECT_FALSE(json::Read<UsageWindowDto>(R"({"used_percent":null})").has_value());
  EXPECT_FALSE(json::Read<CreditsDto>(R"({"unlimited":"true"})").has_value());
  EXPECT_EQ(json::Read<AccountReadingDto>(R"({"windows":null,"blocked":{"constraints":null},"x":1})").value(),
            (AccountReadingDto{.blocked = BlockedMarkerDto{}}));
}

}  // namespace
}  // namespace drav
