#include "core/contracts/acp_records.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace drav
