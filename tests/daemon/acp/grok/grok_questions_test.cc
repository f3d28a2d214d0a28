/*
 * Pins how the CLI's ask-user request is read into questions and how the answers are written back
 * as JSON. Reading goes through a helper that parses text, while the reply test builds its
 * questions by hand. One bad question or option rejects the whole request, so a caller gets
 * complete questions or none.
 */
#include "daemon/acp/grok/grok_questions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/harness/grok/grok_protocol_names.h"
#include "core/json/json.h"

namespace drav {
namespace {

// Text that isn't JSON also gives nullopt, but is recorded as a failure first, so a typo in a
// malformed row can't pass as a rejected request.
std::optional<AcpVendorQuestionRequest> ReadGrokQuestions(std::string_view params) {
  Result<json::JsonElement> element = json::ParseElement(params);
  EXPECT_TRUE(element.has_value()) << params;
  return element ? GrokQuestions::Read(*element) : std::nullopt;
}

TEST(GrokQuestionsTest, ReadsTheAskUserRequest) {
  // Null and absent fields read alike: multiSelect becomes false and options an empty list. A null
  // description stays nullopt, and the unknown "x" is ignored.
  const std::optional<AcpVendorQuestionRequest> read = ReadGrokQuestions(
      R"({"sessionId":"s1","questions":[)"
      R"({"question":"Which?","multiSelect":true,"options":[{"label":"A","description":"first"},{"label":"B","description":null}],"x":1},)"
      R"({"question":"Free?","multiSelect":null,"options":null},)"
      R"({"question":"Plain?"}]})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (AcpVendorQuestionRequest{
                       "s1",
                       {AcpVendorQuestion{"Which?", {{"A", "first"}, {"B", std::nullopt}}, true},
                        AcpVendorQuestion{"Free?", {}, false}, AcpVendorQuestion{"Plain?", {}, false}}}));
  // An empty list of questions is valid, unlike a missing one, which the next test rejects.
  EXPECT_EQ(ReadGrokQuestions(R"({"sessionId":"s1","questions":[]})"), (AcpVendorQuestionRequest{"s1", {}}));
  EXPECT_EQ(GrokQuestions::Protocol().method, GrokProtocolNames::kAskUserMethod);
}

TEST(GrokQuestionsTest, AMalformedRequestReadsAsNone) {
  // Strings of spaces count as missing for a question or a label. In the last row "Fine" is valid,
  // yet the 0 in the second question rejects both.
  const std::vector<std::string> malformed = {
      R"([])",
      R"({"questions":[]})",
      R"({"sessionId":"","questions":[]})",
      R"({"sessionId":7,"questions":[]})",
      R"({"sessionId":"s"})",
      R"({"sessionId":"s","questions":{}})",
      R"({"sessionId":"s","questions":["Which?"]})",
      R"({"sessionId":"s","questions":[{"question":"  "}]})",
      R"({"sessionId":"s","questions":[{"question":1}]})",
      R"({"sessionId":"s","questions":[{"question":"Q","multiSelect":"yes"}]})",
      R"({"sessionId":"s","questions":[{"question":"Q","options":{}}]})",
      R"({"sessionId":"s","questions":[{"question":"Q","options":["A"]}]})",
      R"({"sessionId":"s","questions":[{"question":"Q","options":[{"label":"   "}]}]})",
      R"({"sessionId":"s","questions":[{"question":"Q","options":[{}]}]})",
      R"({"sessionId":"s","questions":[{"question":"Q","options":[{"label":"A","description":3}]}]})",
      R"({"sessionId":"s","questions":[{"question":"Fine"},{"question":"Q","multiSelect":0}]})",
  };
  for (const std::string& params : malformed) EXPECT_EQ(ReadGrokQuestions(params), std::nullopt) << params;
  // OptionsOf keeps "no options" apart from "unreadable": null gives an empty list, an element
  // that isn't an object gives nullopt.
  EXPECT_EQ(GrokQuestions::OptionsOf(*json::ParseElement(R"({"options":null})")),
            std::vector<AcpVendorQuestionOption>{});
  EXPECT_EQ(GrokQuestions::OptionsOf(*json::ParseElement(R"("Q")")), std::nullopt);
}

TEST(GrokQuestionsTest, RepliesInTheCliShape) {
  const AcpVendorQuestion single{"Which?", {{"A", std::nullopt}, {"B", std::nullopt}}, false};
  const AcpVendorQuestion multi{"Pick any", {{"A", std::nullopt}, {"B", std::nullopt}}, true};
  EXPECT_EQ(GrokQuestions::Reply(std::nullopt).text(), R"({"outcome":"cancelled"})");
  // A single-select answer is written as a bare string, not as an array of one.
  EXPECT_EQ(GrokQuestions::Reply(std::vector<AcpVendorQuestionAnswer>{{single, {"B"}}}).text(),
            R"({"outcome":"accepted","answers":{"Which?":"B"}})");
  // The multi-select answer is an array in the order given, B before A, although the options list
  // A first.
  EXPECT_EQ(GrokQuestions::Reply(std::vector<AcpVendorQuestionAnswer>{{single, {"A"}}, {multi, {"B", "A"}}}).text(),
            R"({"outcome":"accepted","answers":{"Which?":"A","Pick any":["B","A"]}})");
}

}  // namespace
}  // namespace drav
