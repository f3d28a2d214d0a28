// The records of the tool's sign-in, tenant picker, provisioning, machine
// registration and feedback, against fixtures written from their wire tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/contracts/machine_records.h"
#include "core/contracts/sign_in_records.h"
#include "tests/support/contract_fixtures.h"

namespace drav {
namespace {

using testing_support::GuidOf;
using testing_support::ReadsAndWritesBack;

using testing_support::At;
using testing_support::ReadsBack;
using testing_support::Written;

TEST(SignInRecordsTest, FixturesReadAndWriteBack) {
  const json::Options context = json::ContextOptions();
  const auto device = ReadsAndWritesBack<DeviceCodeResponse>("device_code_response.context.json", context);
  EXPECT_EQ(device, (DeviceCodeResponse{"dev-code-1", "ABCD-EFGH", "https://id.example/device",
                                        "https://id.example/device?user_code=ABCD-EFGH", 7, 600}));

  const auto tenants = ReadsAndWritesBack<std::vector<DiscoveredTenant>>("discovered_tenants.context.json", context);
  ASSERT_EQ(tenants.size(), 2u);
  EXPECT_EQ(tenants[0], (DiscoveredTenant{9876543210, "acme", "https://acme.drav.example", "workos", "org_01H",
                                          "acme-team", "Acme Team", std::nullopt}));
  EXPECT_EQ(tenants[1].provider, "GitHubApp");

  EXPECT_EQ(ReadsAndWritesBack<ProvisionRequest>("provision_request.full.context.json", context),
            (ProvisionRequest{"Acme", "acme", "team", "join-1", "invite-1"}));
  EXPECT_EQ(ReadsAndWritesBack<ProvisionRequest>("provision_request.minimal.context.json", context),
            (ProvisionRequest{"Acme", "acme", "free", std::nullopt, std::nullopt}));
  EXPECT_EQ(ReadsAndWritesBack<ProvisionResponse>("provision_response.context.json", context),
            (ProvisionResponse{"acme", "ready", "https://acme.drav.example", "org_01H", std::nullopt,
                               "https://drav.example/requests/1"}));
  const auto picker =
      ReadsAndWritesBack<CliPickerPrepareResponse>("cli_picker_prepare_response.context.json", context);
  EXPECT_EQ(picker, (CliPickerPrepareResponse{{{"k1", "acme", "Acme", "https://acme.drav.example"},
                                               {"k2", std::nullopt, std::nullopt, "https://b.drav.example"}},
                                              "h-1",
                                              3,
                                              At("2026-05-01T12:05:00+00:00")}));
  EXPECT_EQ(ReadsAndWritesBack<ProxyConfigResponse>("proxy_config_response.context.json", context),
            (ProxyConfigResponse{"gh-client", "https://proxy.example/github/exchange", "client_01", "auth.example", 2}));

  // The small records, each with every member set.
  EXPECT_EQ(ReadsBack<GitHubCodeExchangeRequest>(
                R"({"code":"c-1","code_verifier":"v-1","redirect_uri":"http://127.0.0.1:5000/callback"})"),
            (GitHubCodeExchangeRequest{"c-1", "v-1", "http://127.0.0.1:5000/callback"}));
  EXPECT_EQ(ReadsBack<TokenExchangeRequest>(R"({"github_access_token":"gho_1"})").github_access_token, "gho_1");
  EXPECT_EQ(ReadsBack<AuthErrorResponse>(R"({"error":"access_denied"})").error, "access_denied");
  EXPECT_EQ(ReadsBack<GitHubTokenResponse>(R"({"access_token":null,"error":"authorization_pending"})"),
            (GitHubTokenResponse{std::nullopt, "authorization_pending"}));
  EXPECT_EQ(ReadsBack<CliPickerPrepareRequest>(R"({"secret_hash":"h"})").secret_hash, "h");
  EXPECT_EQ(ReadsBack<CliPickerResultRequest>(R"({"secret":"s"})").secret, "s");
  EXPECT_EQ(ReadsBack<CliPickerResultResponse>(R"({"status":"chosen","key":"k1"})"),
            (CliPickerResultResponse{"chosen", "k1"}));
  EXPECT_EQ(ReadsBack<StatusResponse>(R"({"state":"pending","url":null,"workosOrgId":"org_1"})"),
            (StatusResponse{"pending", std::nullopt, "org_1"}));
  EXPECT_EQ(ReadsBack<AvailabilityResponse>(R"({"available":true,"reason":null})"), (AvailabilityResponse{true, std::nullopt}));
}

TEST(SignInRecordsTest, DefaultsOfRecordsReadFromEmptyObjects) {
  const auto picker = json::Read<CliPickerPrepareResponse>("{}").value();
  EXPECT_EQ(picker, (CliPickerPrepareResponse{{}, "", 2, json::DateTimeOffset{}}));
  EXPECT_EQ(Written(picker), R"({"tenants":[],"handle":"","poll_interval_seconds":2,"expires_at":"0001-01-01T00:00:00+00:00"})");
  EXPECT_EQ(json::Read<CliPickerResultResponse>("{}").value(), (CliPickerResultResponse{"", std::nullopt}));
  EXPECT_FALSE(json::Read<CliPickerPrepareResponse>(R"({"poll_interval_seconds":null})"));

  const auto tenant = json::Read<DiscoveredTenant>("{}").value();
  EXPECT_EQ(tenant, (DiscoveredTenant{0, "", "", "GitHubApp", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(tenant.IsWorkOS());
  EXPECT_EQ(tenant.ProfileName(), "");
  EXPECT_EQ(tenant.Label(), "");
  EXPECT_FALSE(json::Read<DiscoveredTenant>(R"({"org_id":null})"));

  // A provisioning request needs its name and slug; the tier is "free"
  // unless given, and the two optional members are left out when null.
  const auto provision = json::Read<ProvisionRequest>(R"({"orgName":"Acme","slug":"acme"})").value();
  EXPECT_EQ(provision, (ProvisionRequest{"Acme", "acme", "free", std::nullopt, std::nullopt}));
  EXPECT_EQ(Written(provision), R"({"orgName":"Acme","slug":"acme","tier":"free"})");
  EXPECT_FALSE(json::Read<ProvisionRequest>(R"({"orgName":"Acme"})"));
  EXPECT_FALSE(json::Read<ProvisionRequest>(R"({"slug":"acme"})"));
  // Snake-case spellings are other members.
  EXPECT_FALSE(json::Read<ProvisionRequest>(R"({"org_name":"Acme","slug":"acme"})"));
  EXPECT_EQ(json::Read<StatusResponse>(R"({"workos_org_id":"org_1"})").value().workos_org_id, std::nullopt);

  EXPECT_EQ(json::Read<ProxyConfigResponse>("{}").value(), ProxyConfigResponse{});
  EXPECT_FALSE(json::Read<ProxyConfigResponse>(R"({"cli_picker_version":null})"));
  EXPECT_FALSE(json::Read<AvailabilityResponse>(R"({"available":null})"));
  EXPECT_FALSE(json::Read<GitHubCodeExchangeRequest>(R"({"code":"c","code_verifier":"v"})"));
}

TEST(SignInRecordsTest, DeviceCodeComputedMembersAreWrittenAndNeverRead) {
  struct Case {
    DeviceCodeResponse response;
    std::string browser_uri;
    int32_t interval;
    int32_t expires_in;
  };
  const std::vector<Case> cases = {
      {{"d", "u", "https://v", std::nullopt, 0, -1}, "https://v", 5, 900},
      {{"d", "u", "https://v", "", -3, 0}, "https://v", 5, 900},
      {{"d", "u", "https://v", "https://v?c=1", 7, 60}, "https://v?c=1", 7, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.response.BrowserUri(), c.browser_uri);
    EXPECT_EQ(c.response.IntervalOrDefault(), c.interval);
    EXPECT_EQ(c.response.ExpiresInOrDefault(), c.expires_in);
    const std::string text = Written(c.response);
    EXPECT_NE(text.find(R"("browser_uri":")" + c.browser_uri + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(R"("interval_or_default":)" + std::to_string(c.interval) + ","), std::string::npos) << text;
    EXPECT_NE(text.find(R"("expires_in_or_default":)" + std::to_string(c.expires_in) + "}"), std::string::npos)
        << text;
    EXPECT_EQ(json::Read<DeviceCodeResponse>(text).value(), c.response);
  }
  // Computed members in the input change nothing, whatever their kind.
  const auto read = json::Read<DeviceCodeResponse>(
      R"({"verification_uri":"https://v","browser_uri":"https://elsewhere","interval_or_default":"x","expires_in_or_default":{}})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (DeviceCodeResponse{"", "", "https://v", std::nullopt, 0, 0}));
}

TEST(SignInRecordsTest, DiscoveredTenantDerivedMembers) {
  struct Case {
    DiscoveredTenant tenant;
    std::string profile_name;
    std::string label;
    bool is_workos;
  };
  const std::vector<Case> cases = {
      {{1, "acme", "o", "WorkOS", "org_1", "acme-team", "Acme", std::nullopt}, "acme-team", "Acme", true},
      {{1, "acme", "o", "WORKOS", "org_1", std::nullopt, "", std::nullopt}, "org_1", "acme", true},
      {{1, "acme", "o", "workos", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "tenant", "acme", true},
      {{1, "acme", "o", "GitHubApp", "org_1", "acme-team", "Acme", std::nullopt}, "acme", "Acme", false},
      {{1, "acme", "o", std::nullopt, "org_1", "acme-team", std::nullopt, std::nullopt}, "acme", "acme", false},
      {{1, "acme", "o", "workos", "org_1", "acme-team", "Acme", "chosen"}, "chosen", "Acme", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tenant.ProfileName(), c.profile_name) << c.tenant.provider.value_or("<null>");
    EXPECT_EQ(c.tenant.Label(), c.label);
    EXPECT_EQ(c.tenant.IsWorkOS(), c.is_workos);
  }
  // The chosen profile name never reaches the wire, and a member of that
  // name in the input is not it.
  const std::string written = Written(cases.back().tenant);
  EXPECT_EQ(written.find("profile"), std::string::npos) << written;
  EXPECT_EQ(json::Read<DiscoveredTenant>(R"({"profile_name":"x","ProfileName":"y"})").value().profile_name,
            std::nullopt);
}

TEST(MachineRecordsTest, FixturesReadAndWriteBack) {
  const json::Options context = json::ContextOptions();
  const auto machines = ReadsAndWritesBack<std::vector<MachineSummary>>("machine_summaries.context.json", context);
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0], (MachineSummary{"svc-1", "user-1", "client_01", "build-box", "ci", "alice",
                                         At("2026-04-01T08:30:00+02:00"), std::nullopt, true}));
  EXPECT_EQ(machines[1].revoked_at, At("2026-04-02T09:00:00.25+00:00"));
  EXPECT_EQ(ReadsAndWritesBack<FeedbackSubmitRequest>("feedback_submit_request.context.json", context),
            (FeedbackSubmitRequest{"bug", "The picker hangs", GuidOf("0f8fad5b-d9cb-469f-a165-70867728950e"),
                                   FeedbackSubmitContext{"cli", "1.2.3", "linux"}}));
  EXPECT_EQ(ReadsAndWritesBack<CreateMachineApplicationResponse>("create_machine_application_response.context.json",
                                                                 context),
            (CreateMachineApplicationResponse{"app_01", "client_01", "secret_01", "org_01", true}));

  EXPECT_EQ(ReadsBack<RegisterMachineRequest>(R"({"workos_client_id":"client_01","display_name":"box","role":null})"),
            (RegisterMachineRequest{"client_01", "box", std::nullopt}));
  EXPECT_EQ(ReadsBack<RegisterMachineResponse>(R"({"service_id":"svc-1","user_id":"user-1"})"),
            (RegisterMachineResponse{"svc-1", "user-1"}));
  EXPECT_EQ(ReadsBack<CreateMachineApplicationRequest>(R"({"name":"box"})").name, "box");
  EXPECT_EQ(ReadsBack<FeedbackSubmitResponse>(R"({"reporter_email":"a@example.com"})").reporter_email,
            "a@example.com");
}

TEST(MachineRecordsTest, DefaultsOfRecordsReadFromEmptyObjects) {
  const auto summary = json::Read<MachineSummary>("{}").value();
  EXPECT_EQ(summary, MachineSummary{});
  EXPECT_EQ(Written(summary),
            R"({"service_id":"","user_id":"","workos_client_id":"","display_name":"","role":"","created_by":"",)"
            R"("created_at":"0001-01-01T00:00:00+00:00","revoked_at":null,"usable":false})");
  // "workos" is one word: the snake-case spelling is another member.
  EXPECT_EQ(json::Read<MachineSummary>(R"({"work_os_client_id":"c"})").value().workos_client_id, "");
  EXPECT_EQ(json::Read<RegisterMachineRequest>(R"({"work_os_client_id":"c"})").value().workos_client_id, "");

  // An absent secret stays absent; an absent client id reads as empty.
  const auto application = json::Read<CreateMachineApplicationResponse>(R"({"application_id":"app"})").value();
  EXPECT_EQ(application.client_secret, std::nullopt);
  EXPECT_EQ(application.client_id, "");
  EXPECT_FALSE(application.created);

  const auto feedback = json::Read<FeedbackSubmitRequest>("{}").value();
  EXPECT_EQ(feedback.context, std::nullopt);
  EXPECT_EQ(Written(feedback),
            R"({"category":"","message":"","client_request_id":"00000000-0000-0000-0000-000000000000","context":null})");
  for (const char* refused : {R"({"created":null})", R"({"created":"yes"})"}) {
    EXPECT_FALSE(json::Read<CreateMachineApplicationResponse>(refused)) << refused;
  }
  for (const char* refused : {R"({"usable":null})", R"({"created_at":null})", R"({"created_at":"soon"})"}) {
    EXPECT_FALSE(json::Read<MachineSummary>(refused)) << refused;
  }
  for (const char* refused : {R"({"client_request_id":null})", R"({"client_request_id":"not-a-guid"})"}) {
    EXPECT_FALSE(json::Read<FeedbackSubmitRequest>(refused)) << refused;
  }
}

}  // namespace
}  // namespace drav
