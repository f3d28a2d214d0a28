#include "core/contracts/accounts_snapshot.h"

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
  full.reading = json::ParseElement(R"({"generation":3,"plan":"pro","windows":[{"used_percent":12.50}]})").value();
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
            R"("reading":{"generation":3,"plan":"pro","windows":[{"used_percent":12.50}]}},)"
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

}  // namespace
}  // namespace drav
