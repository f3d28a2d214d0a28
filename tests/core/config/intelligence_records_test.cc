#include "core/config/intelligence_records.h"

#include <gtest/gtest.h>

#include <sstream>

namespace drav {
namespace {

TEST(IntelligenceRecordsTest, SetupRequestNeverShowsTheKeyInText) {
  IntelligenceSetupRequest request{"provider", std::nullopt, "anthropic", "haiku", "sk-secret-123", true};
  EXPECT_EQ(request.ToString(),
            "IntelligenceSetupRequest { Mode = provider, Harness = , Vendor = anthropic, Model = haiku, "
            "ApiKey = ***, ImportOutcomes = True }");
  std::ostringstream streamed;
  streamed << request;
  EXPECT_EQ(streamed.str().find("sk-secret"), std::string::npos);
  // The wire form is what carries the key to the server.
  EXPECT_EQ(json::Write(request).value(),
            R"({"mode":"provider","harness":null,"vendor":"anthropic","model":"haiku","api_key":"sk-secret-123",)"
            R"("import_outcomes":true})");

  request.api_key = "";
  EXPECT_NE(request.ToString().find("ApiKey = ***,"), std::string::npos);
  request.api_key.reset();
  request.import_outcomes.reset();
  EXPECT_EQ(request.ToString(),
            "IntelligenceSetupRequest { Mode = provider, Harness = , Vendor = anthropic, Model = haiku, "
            "ApiKey = , ImportOutcomes =  }");
}

TEST(IntelligenceRecordsTest, ResponseResolvesTitlesOnlyForTheExactWord) {
  struct Case {
    std::vector<std::string> resolving;
    bool titles;
  };
  const Case cases[] = {{{"titles", "outcomes"}, true}, {{"Titles"}, false}, {{}, false}, {{"outcomes"}, false}};
  for (const Case& c : cases) {
    IntelligenceSetupResponse response;
    response.resolving = c.resolving;
    EXPECT_EQ(response.ResolvesTitles(), c.titles) << ::testing::PrintToString(c.resolving);
  }
  const auto read = json::Read<IntelligenceSetupResponse>(
      R"({"mode":"agent","harness":"claude","vendor":null,"import_outcomes":true,)"
      R"("backlog_session_touches_per_day":5,"resolving":["titles"],"resolves_titles":false})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_TRUE(read->ResolvesTitles());
  EXPECT_EQ(read->backlog_session_touches_per_day, 5);
}

TEST(IntelligenceRecordsTest, EmptyRecordsWriteEveryMember) {
  EXPECT_EQ(json::Write(VisibilityOptionsResponse{}).value(), R"({"options":[],"default_visibility":null})");
  EXPECT_EQ(json::Write(IntelligencePreferencesRequest{}).value(),
            R"({"import_outcomes":null,"backlog_session_touches_per_day":null})");
  EXPECT_EQ(json::Write(IntelligenceSetupError{}).value(), R"({"error":null})");
  EXPECT_EQ(json::Write(IntelligenceSettings{}).value(),
            R"({"mode":"","harness":null,"vendor":null,"model":null,"import_outcomes":false,)"
            R"("import_outcomes_pinned":false,"backlog_session_touches_per_day":0,"backlog_limit_pinned":false,)"
            R"("resolving":[]})");
}

TEST(IntelligenceRecordsTest, VisibilityOptionsRoundTrip) {
  VisibilityOptionsResponse response;
  response.options = {{"team", "Team", "Everyone in the team"}, {"private", "Only me", std::nullopt}};
  response.default_visibility = "team";
  const std::string text = json::Write(response).value();
  EXPECT_EQ(text,
            R"({"options":[{"key":"team","label":"Team","detail":"Everyone in the team"},)"
            R"({"key":"private","label":"Only me","detail":null}],"default_visibility":"team"})");
  EXPECT_EQ(json::Read<VisibilityOptionsResponse>(text).value(), response);
}

}  // namespace
}  // namespace drav
