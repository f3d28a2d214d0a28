#include "core/contracts/acp_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drav {
namespace {

json::JsonElement Json(std::string_view text) { return json::ParseElement(text).value(); }

TEST(AcpRecordsTest, WritesEnvelopesInTableOrderWithJsonRpcLast) {
  AcpRequest bare;
  bare.id = 9007199254740993;
  bare.method = "session/new";
  AcpRequest with_params = bare;
  with_params.params = Json(R"({"cwd":"/w","text":"a\nb"})");
  AcpNotification notification;
  notification.method = "session/cancel";
  notification.params = Json(R"({"sessionId":"s"})");
  AcpError error;
  error.code = -32602;
  AcpError error_with_data = error;
  error_with_data.message = "Invalid params";
  error_with_data.data = Json("[1.50]");
  AcpResponse response;
  response.id = 3;
  response.result = json::JsonElement::Null();

  EXPECT_EQ(json::Write(bare).value(), R"({"id":9007199254740993,"method":"session/new","jsonrpc":"2.0"})");
  EXPECT_EQ(json::Write(with_params).value(),
            R"({"id":9007199254740993,"method":"session/new","params":{"cwd":"/w","text":"a\nb"},"jsonrpc":"2.0"})");
  EXPECT_EQ(json::Write(notification).value(),
            R"({"method":"session/cancel","params":{"sessionId":"s"},"jsonrpc":"2.0"})");
  EXPECT_EQ(json::Write(error).value(), R"({"code":-32602,"message":null})");
  EXPECT_EQ(json::Write(error_with_data).value(), R"({"code":-32602,"message":"Invalid params","data":[1.50]})");
  EXPECT_EQ(json::Write(response).value(), R"({"id":3,"result":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(json::Write(AcpNotification{}).value(), R"({"method":null,"jsonrpc":"2.0"})");
}

TEST(AcpRecordsTest, ReadsByTheContractRules) {
  struct Case {
    const char* text;
    std::optional<AcpRequest> expected;  // none: the read fails
  };
  auto request = [](int64_t id, std::optional<std::string> method, std::optional<std::string> params) {
    AcpRequest r;
    r.id = id;
    r.method = std::move(method);
    if (params) r.params = Json(*params);
    return r;
  };
  const std::vector<Case> cases = {
      {R"({"id":9007199254740993,"method":"m","params":{"a":[1,{"b":null}]}})",
       request(9007199254740993, "m", R"({"a":[1,{"b":null}]})")},
      {R"({"ID":4,"method":"m"})", request(0, "m", std::nullopt)},
      {R"({"id":1,"method":"m","params":null})", request(1, "m", std::nullopt)},
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})", request(1, "m", std::nullopt)},
      {R"({"jsonrpc":7,"id":1,"method":"m","extra":{"deep":[[{}]]}})", request(1, "m", std::nullopt)},
      {R"({"id":"1","method":"m"})", std::nullopt},
      {R"({"id":1.5,"method":"m"})", std::nullopt},
      {R"({"id":1,"method":5})", std::nullopt},
      {R"({"id":1,"method":"m",})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::Read<AcpRequest>(c.text);
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (!read) continue;
    EXPECT_EQ(*read, *c.expected);
    // Whatever version came in, "2.0" goes out.
    EXPECT_NE(json::Write(*read).value().find(R"("jsonrpc":"2.0")"), std::string::npos);
  }
  EXPECT_FALSE(json::Read<AcpError>(R"({"code":1.5,"message":"m"})").has_value());
  EXPECT_FALSE(json::Read<AcpError>(R"({"code":2147483648})").has_value());
}

TEST(AcpRecordsTest, WritesOurMethodParamsExactly) {
  EXPECT_EQ(json::Write(OurInitializeParams()).value(),
            R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
            R"("terminal":false,"elicitation":{"form":{}}}})");
  EXPECT_EQ(json::Write(OurInitializeParams(false)).value(),
            R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
            R"("terminal":false}})");
  EXPECT_EQ(json::Write(ElicitationCapabilities{}).value(), R"({"form":null})");
  EXPECT_EQ(json::Write(InitializeResult{1, std::nullopt}).value(), R"({"protocolVersion":1,"agentCapabilities":null})");

  AcpMcpServerSpec server;
  server.name = "drav";
  server.command = "/usr/bin/drav-mcp";
  SessionNewParams new_params;
  new_params.cwd = "/work";
  new_params.mcp_servers = {server};
  EXPECT_EQ(json::Write(new_params).value(),
            R"({"cwd":"/work","mcpServers":[{"name":"drav","command":"/usr/bin/drav-mcp","args":[],"env":[]}]})");
  EXPECT_EQ(json::Write(SessionNewParams{"/w", {}, std::nullopt}).value(), R"({"cwd":"/w","mcpServers":[]})");
  SessionPromptParams prompt{"s1", {PromptContentBlock{"text", "fix it"}}};
  EXPECT_EQ(json::Write(prompt).value(), R"({"sessionId":"s1","prompt":[{"type":"text","text":"fix it"}]})");
  EXPECT_EQ(json::Write(SetConfigOptionParams{"s1", "model", "gpt"}).value(),
            R"({"sessionId":"s1","configId":"model","value":"gpt"})");

  PermissionOutcomeResult selected{PermissionOutcomeDto{"selected", "allow-1"}};
  PermissionOutcomeResult cancelled{PermissionOutcomeDto{"cancelled", std::nullopt}};
  EXPECT_EQ(json::Write(selected).value(), R"({"outcome":{"outcome":"selected","optionId":"allow-1"}})");
  EXPECT_EQ(json::Write(cancelled).value(), R"({"outcome":{"outcome":"cancelled"}})");
  ElicitationResponse accept;
  accept.action_name = "accept";
  accept.content = json::Map<json::JsonElement>{{"zeta", Json("1.50")}, {"alpha", Json(R"("x")")}};
  EXPECT_EQ(json::Write(accept).value(), R"({"action":"accept","content":{"zeta":1.50,"alpha":"x"}})");
  EXPECT_EQ(json::Write(ElicitationResponse{"cancel", std::nullopt}).value(), R"({"action":"cancel"})");
}

TEST(AcpRecordsTest, ReadsAgentMessagesForgivingly) {
  // toolCall keeps three states.
  auto absent = json::Read<SessionRequestPermissionParams>(R"({"sessionId":"s","options":[]})").value();
  auto null = json::Read<SessionRequestPermissionParams>(R"({"toolCall":null})").value();
  auto object = json::Read<SessionRequestPermissionParams>(
                    R"({"toolCall":{"title":"ls","kind":"execute"},"options":[{"optionId":"a","name":"Allow","kind":"allow_once"}]})")
                    .value();
  EXPECT_FALSE(absent.tool_call.IsDefined());
  EXPECT_EQ(null.tool_call.kind(), json::JsonElement::Kind::kNull);
  EXPECT_EQ(object.tool_call.text(), R"({"title":"ls","kind":"execute"})");
  ASSERT_EQ(object.options.size(), 1u);
  EXPECT_EQ(object.options[0].kind, "allow_once");

  auto result = json::Read<InitializeResult>(R"({"protocolVersion":1,"agentCapabilities":{"promptCapabilities":{}}})");
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->agent_capabilities.has_value());
  EXPECT_FALSE(result->agent_capabilities->load_session);
  EXPECT_FALSE(json::Read<InitializeResult>(R"({"agentCapabilities":{"loadSession":true}})")->agent_capabilities == std::nullopt);
  EXPECT_EQ(json::Read<InitializeResult>(R"({})")->protocol_version, 0);
  EXPECT_EQ(json::Read<InitializeResult>(R"({})")->agent_capabilities, std::nullopt);
  EXPECT_FALSE(json::Read<InitializeResult>(R"({"protocolVersion":"1"})").has_value());
  EXPECT_TRUE(json::Read<ElicitationCapabilities>(R"({"form":{"options":{"a":[1]}}})")->form.has_value());

  EXPECT_FALSE(json::Read<SessionConfigOptionDto>(R"({"id":"model","currentValue":5})").has_value());
  auto option = json::Read<SessionConfigOptionDto>(
      R"({"id":"model","currentValue":"a","options":[{"value":"a","name":"A"},{"value":"b"}]})");
  ASSERT_TRUE(option.has_value());
  ASSERT_TRUE(option->options.has_value());
  EXPECT_EQ(option->options->at(1).name, std::nullopt);

  auto elicitation = json::Read<ElicitationCreateParams>(
      R"({"sessionId":"s","requestId":12345678901234567890,"mode":"form","requestedSchema":{"type":"object"}})");
  ASSERT_TRUE(elicitation.has_value());
  EXPECT_EQ(elicitation->request_id->text(), "12345678901234567890");
  EXPECT_EQ(json::Write(*elicitation).value(),
            R"({"sessionId":"s","requestId":12345678901234567890,"mode":"form","requestedSchema":{"type":"object"}})");
}

TEST(AcpRecordsTest, AnMcpServerSpecReadsMissingOrNullListsAsEmpty) {
  for (const char* text : {R"({"name":"n","command":"c"})", R"({"name":"n","command":"c","args":null,"env":null})"}) {
    auto spec = json::Read<AcpMcpServerSpec>(text);
    ASSERT_TRUE(spec.has_value()) << text;
    EXPECT_TRUE(spec->args.empty());
    EXPECT_TRUE(spec->env.empty());
    EXPECT_EQ(json::Write(*spec).value(), R"({"name":"n","command":"c","args":[],"env":[]})");
  }
}

TEST(AcpSessionModelListTest, ModelsAndTheCurrentModelOfASessionResult) {
  struct Case {
    const char* result;
    std::string models;  // "id=name;" each, "-" for no name
    std::optional<std::string> current;
  };
  const std::vector<Case> cases = {
      {R"({"models":{"currentModelId":"m1","availableModels":[{"modelId":"m1","name":"One"},{"modelId":" "},null]}})",
       "m1=One;", "m1"},
      {R"({"models":{"availableModels":[]},"configOptions":[{"id":"model","currentValue":"b","options":[{"value":"a"},{"value":"b","name":"Bee"},{"value":"\t"}]}]})",
       "a=-;b=Bee;", "b"},
      {R"({"models":{"currentModelId":"x","availableModels":[{"modelId":"x"}]},"configOptions":[{"id":"model","currentValue":"y","options":[{"value":"y"}]}]})",
       "x=-;", "x"},
      {R"({"configOptions":[{"id":"model","options":[]},{"id":"model","currentValue":"z","options":[{"value":"z"}]}]})",
       "", std::nullopt},
      {R"({"configOptions":[{"id":"Model","currentValue":"a","options":[{"value":"a"}]}]})", "", std::nullopt},
      {R"({"models":"text","configOptions":[{"id":"model","options":[{"value":"a"}]}]})", "a=-;", std::nullopt},
      {R"({"models":{"currentModelId":" "},"configOptions":[{"id":"model","currentValue":"c","options":[]}]})", "",
       "c"},
      {R"({"configOptions":[{"id":"model","options":5},{"id":"model","currentValue":"k","options":[{"value":"k"}]}]})",
       "k=-;", "k"},
      {R"({"configOptions":{"id":"model"}})", "", std::nullopt},
      {R"([{"models":{"currentModelId":"m"}}])", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = json::ParseElement(c.result);
    ASSERT_TRUE(result.has_value()) << c.result;
    std::string models;
    for (const AcpSessionModel& model : AcpSessionModelList::Extract(*result)) {
      models += model.id + "=" + model.name.value_or("-") + ";";
    }
    EXPECT_EQ(models, c.models) << c.result;
    EXPECT_EQ(AcpSessionModelList::ExtractCurrentModel(*result), c.current) << c.result;
  }
}

}  // namespace
}  // namespace drav
