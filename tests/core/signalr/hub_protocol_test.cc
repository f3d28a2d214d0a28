/*
 * Feeds literal text to the hub's JSON parsers and compares the decoded values with expected ones.
 * Incoming bytes are cut into records by TakeRecords, a record goes to ParseHubMessage, and what
 * WriteHubMessage produces must parse back to an equal message. Negotiate and handshake answers
 * have parsers of their own, whose errors carry the server's text. ReadHubRecordHead is tested on
 * two fragments of a record instead of a whole one. The tests share no state, so their order does
 * not matter.
 */
#include "core/signalr/hub_protocol.h"

#include <gtest/gtest.h>

#include "core/json/element_access.h"

namespace drav::signalr {
namespace {

TEST(HubProtocolTest, SplitsRecordsAndKeepsTheUnfinishedTail) {
  // A hex escape swallows every hex digit after it, so \x1e is safe before a brace or the end of a
  // literal, but a letter from a to f there would change the byte.
  std::string buffer = std::string("{\"type\":6}\x1e{\"type\":6}\x1e{\"ty");
  EXPECT_EQ(TakeRecords(buffer), (std::vector<std::string>{"{\"type\":6}", "{\"type\":6}"}));
  // The buffer is edited in place: finished records leave it together with their separators, and
  // the tail stays so that the next append can complete it.
  EXPECT_EQ(buffer, "{\"ty");
  buffer += "pe\":7}\x1e";
  EXPECT_EQ(TakeRecords(buffer), (std::vector<std::string>{"{\"type\":7}"}));
  EXPECT_TRUE(buffer.empty());
}

TEST(HubProtocolTest, KeepsArgumentsAndResultsByteForByte) {
  // The numbers are spelled so that reparsing would show: 1.50 would turn into 1.5 and 1e3 into
  // 1000. The string holds an escaped quote and "]}", which would end the array early for a scan
  // that ignores strings. Spaces around an argument go, spaces inside one stay.
  auto invocation = ParseHubMessage(
      R"({ "type" : 1, "target":"Run", "invocationId":"7", "arguments" : [ 1.50 , "a\"]}" , {"k":[1e3, null]}, true ]})");
  // The result has two levels: the outer one fails for a malformed record, the inner one is empty
  // for a well-formed record of an unknown kind. Both are checked before the double dereference.
  ASSERT_TRUE(invocation && *invocation);
  EXPECT_EQ((*invocation)->target, "Run");
  EXPECT_EQ((*invocation)->invocation_id, "7");
  EXPECT_EQ((*invocation)->arguments, (std::vector<std::string>{"1.50", R"("a\"]}")", R"({"k":[1e3, null]})", "true"}));

  auto completion = ParseHubMessage(R"({"type":3,"invocationId":"7","result":{"v":0.10}})");
  ASSERT_TRUE(completion && *completion);
  EXPECT_EQ((*completion)->result, R"({"v":0.10})");

  std::string written = WriteHubMessage(**invocation);
  // Asserted, not just expected, because the next line removes the last byte and would otherwise
  // cut into the JSON. Messages are then compared instead of text, since the original spacing
  // between members is not kept.
  ASSERT_EQ(written.back(), kRecordSeparator);
  written.pop_back();
  EXPECT_EQ(ParseHubMessage(written)->value(), **invocation);
}

TEST(HubProtocolTest, ReadsEveryKindTheServerMaySend) {
  struct Case {
    const char* record;
    HubMessage expected;
  };
  // Fields left out of an initialiser keep their defaults and whole messages are compared, so a
  // value landing in the wrong field fails too. A stream item's "item" arrives in result as raw
  // text, while an error is decoded and loses its backslashes.
  const Case cases[] = {
      {R"({"type":2,"invocationId":"1","item":[1]})",
       HubMessage{.type = MessageType::kStreamItem, .invocation_id = "1", .result = "[1]"}},
      {R"({"type":3,"invocationId":"1","error":"Boom \"x\""})",
       HubMessage{.type = MessageType::kCompletion, .invocation_id = "1", .error = "Boom \"x\""}},
      {R"({"type":5,"invocationId":"2"})", HubMessage{.type = MessageType::kCancelInvocation, .invocation_id = "2"}},
      {R"({"type":6})", HubMessage{.type = MessageType::kPing}},
      {R"({"type":7,"error":"bye","allowReconnect":true})",
       HubMessage{.type = MessageType::kClose, .error = "bye", .allow_reconnect = true}},
  };
  for (const Case& c : cases) {
    auto parsed = ParseHubMessage(c.record);
    ASSERT_TRUE(parsed && *parsed) << c.record;
    EXPECT_EQ(**parsed, c.expected) << c.record;
  }
  // An unknown type is not an error: the outer result holds and the inner one is empty, so a
  // caller can tell it from a broken record.
  auto unknown = ParseHubMessage(R"({"type":99,"sequenceId":1})");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST(HubProtocolTest, RefusesMalformedRecords) {
  // In order: empty text, an array as the record, a type given as a string, an invocation without
  // target, one without arguments, a completion without an id, one with both result and error, a
  // record cut short, and stream ids that are not strings.
  for (const char* bad : {"", "[1]", "{\"type\":\"1\"}", R"({"type":1,"arguments":[]})",
                          R"({"type":1,"target":"M"})", R"({"type":3})",
                          R"({"type":3,"invocationId":"1","result":1,"error":"x"})", R"({"type":1,"target":"M",)",
                          R"({"type":1,"target":"M","arguments":[],"streamIds":[1]})"}) {
    EXPECT_FALSE(ParseHubMessage(bad)) << bad;
  }
}

TEST(HubProtocolTest, ReadsTheNegotiateAnswer) {
  // A bare member without braces, to be joined into a body. The refused cases below reuse it so
  // that the lack of a usable transport is not what gets them refused.
  constexpr char kWebSockets[] = R"("availableTransports":[{"transport":"WebSockets"}])";
  auto current = ParseNegotiateResponse(
      std::string(R"({"negotiateVersion":1,"connectionId":"id","connectionToken":"t",)") + kWebSockets + "}");
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, (NegotiateResponse{.connection_id = "id", .connection_token = "t"}));
  // Before version 1 the id names the connection in the WebSocket URL.
  auto older = ParseNegotiateResponse(std::string(R"({"connectionId":"id",)") + kWebSockets + "}");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->connection_token, "id");

  struct Case {
    std::string body;
    HubReason reason;
  };
  // Readable answers that cannot be followed (a server error, a redirect, no WebSockets) give
  // kTransport; answers that break the format give kProtocol. The fourth body differs from the
  // accepted older one only by stating version 1, which makes the missing connectionToken an error
  // instead of falling back to the id.
  const std::vector<Case> refused = {
      {R"({"error":"No such hub."})", HubReason::kTransport},
      {std::string(R"({"url":"http://elsewhere","connectionId":"id",)") + kWebSockets + "}", HubReason::kTransport},
      {R"({"connectionId":"id","availableTransports":[{"transport":"LongPolling"}]})", HubReason::kTransport},
      {std::string(R"({"negotiateVersion":1,"connectionId":"id",)") + kWebSockets + "}", HubReason::kProtocol},
      {std::string("{") + kWebSockets + "}", HubReason::kProtocol},
      {"not json", HubReason::kProtocol},
  };
  for (const Case& c : refused) {
    auto answer = ParseNegotiateResponse(c.body);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_TRUE(answer.error().Is(c.reason)) << c.body;
  }
  EXPECT_EQ(ParseNegotiateResponse(R"({"error":"No such hub."})").error().message, "No such hub.");
}

TEST(HubProtocolTest, Handshake) {
  EXPECT_EQ(HandshakeRequest(), std::string("{\"protocol\":\"json\",\"version\":1}\x1e"));
  // An empty object means the handshake was accepted. The response is passed without the record
  // separator, though the request above ends with one.
  EXPECT_TRUE(ParseHandshakeResponse("{}"));
  auto refused = ParseHandshakeResponse(R"({"error":"Requested protocol 'x' is not available."})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Requested protocol 'x' is not available."), std::string::npos);
}

// Arguments stay as sent; read by the hub's rules, a lone surrogate escape
// is U+FFFD. The record's own strings follow the same rule.
TEST(HubProtocolTest, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  struct Case {
    const char* argument;
    const char* read;
  };
  const Case cases[] = {
      {R"("\ud83d")", "\xEF\xBF\xBD"},                           // a high one at the end
      {R"("\ude00x")", "\xEF\xBF\xBDx"},                         // a low one alone
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // a high one before a pair
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                 // a pair stays
      {R"("\\ud83d")", "\\ud83d"},                             // an escaped backslash, not an escape
  };
  for (const Case& c : cases) {
    auto message = ParseHubMessage(std::string(R"({"type":1,"target":"T","arguments":[)") + c.argument + "]}");
    ASSERT_TRUE(message && *message) << c.argument;
    EXPECT_EQ((*message)->arguments, std::vector<std::string>{c.argument}) << c.argument;
    // The replacement happens only at this second step, when the stored argument text is read with
    // HubOptions.
    auto read = json::ParseElement((*message)->arguments[0], json::HubOptions());
    ASSERT_TRUE(read) << c.argument;
    EXPECT_EQ(json::StringOf(*read), c.read) << c.argument;
  }
  // The error is decoded while the record is parsed, so the replacement is already in the message.
  auto close = ParseHubMessage(R"({"type":7,"error":"cut \ud83d"})");
  ASSERT_TRUE(close && *close);
  EXPECT_EQ((*close)->error, "cut \xEF\xBF\xBD");
}

// The record is read by the contract's rules: arguments may nest as deep as
// any record (json::kMaxDepth levels inside the record's own two), a repeated member
// counts with its last value, and names match exactly.
TEST(HubProtocolTest, ReadsByTheContractRules) {
  // For example, nested(3) is "[[[]]]".
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto invocation = [](const std::string& argument) {
    return R"({"type":1,"target":"T","arguments":[)" + argument + "]}";
  };
  auto deep = ParseHubMessage(invocation(nested(json::kMaxDepth)));
  ASSERT_TRUE(deep && *deep) << (deep ? "" : deep.error().message);
  EXPECT_EQ((*deep)->arguments, std::vector<std::string>{nested(json::kMaxDepth)});
  EXPECT_FALSE(ParseHubMessage(invocation(nested(json::kMaxDepth + 1))));

  // The second "arguments" replaces the first instead of adding to it, so the result is "2" and
  // not "1", "2".
  auto repeated = ParseHubMessage(R"({"type":1,"target":"A","arguments":[1],"target":"B","arguments":[ 2 ]})");
  ASSERT_TRUE(repeated && *repeated);
  EXPECT_EQ((*repeated)->target, "B");
  EXPECT_EQ((*repeated)->arguments, std::vector<std::string>{"2"});

  // "Type" does not count as "type", which leaves the record without a type and gets it refused.
  auto other_case = ParseHubMessage(R"({"Type":6})");
  ASSERT_FALSE(other_case);
  // The text ends right after a high surrogate escape, where a search for the low half has nothing
  // left to read.
  EXPECT_FALSE(ParseHubMessage(R"({"type":6,"x":"\ud83d)"));  // an unfinished string
}

// A record too long to keep is known by its first and last bytes: its
// members are read forwards from the head and backwards from the end, in any
// order; a nested member is not the record's, and the reading stops where the
// text stops being JSON, with what it found before.
TEST(HubProtocolTest, ADroppedRecordIsKnownByBothEnds) {
  struct Case {
    std::string name;
    std::string head;
    std::string end;
    HubRecordHead read;
  };
  // Each head stops inside a string and each non-empty end resumes inside one, so neither piece
  // parses alone. In the case that begins inside a string, the quotes around id 6 are escaped and
  // belong to the argument, so only 7 counts. In the non-JSON end the colon is missing before "7",
  // so the id is dropped while the type from the head stays.
  const std::vector<Case> cases = {
      {"all in the head",
       R"({"type":1,"invocationId":"7","target":"T","arguments":["xx)",
       R"(xx"]})",
       {.type = 1, .invocation_id = "7", .target = "T"}},
      {"the id after the arguments",
       R"({"type":1,"target":"T","arguments":["xx)",
       R"(xx"],"invocationId":"7"})",
       {.type = 1, .invocation_id = "7", .target = "T"}},
      {"every member after them",
       R"({"arguments":[{"a":"xx)",
       "xx\\\"}\"}, [1, {\"b\":[]}]] ,\n \"target\" : \"T\", \"type\":1,\"invocationId\":\"7\" }",
       {.type = 1, .invocation_id = "7", .target = "T"}},
      {"a later duplicate wins",
       R"({"type":1,"invocationId":"6","arguments":["xx)",
       R"(xx"],"invocationId":"7"})",
       {.type = 1, .invocation_id = "7"}},
      {"a nested id is not the record's",
       R"({"type":1,"arguments":["xx)",
       R"(xx",{"invocationId":"7"}]})",
       {.type = 1}},
      {"an end that begins inside a string",
       R"({"type":1,"arguments":["xx)",
       R"(x\"],\"invocationId\":\"6\"}"],"invocationId":"7"})",
       {.type = 1, .invocation_id = "7"}},
      {"an end that is not JSON", R"({"type":1,"arguments":["xx)", R"(xx"],"invocationId""7"})", {.type = 1}},
      {"no end", R"({"type":1,"invocationId":"7","arguments":["xx)", "", {.type = 1, .invocation_id = "7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HubRecordHead read = ReadHubRecordHead(c.head, c.end);
    // Members found in neither piece are compared as well, against the defaults of HubRecordHead.
    EXPECT_EQ(read.type, c.read.type);
    EXPECT_EQ(read.invocation_id, c.read.invocation_id);
    EXPECT_EQ(read.target, c.read.target);
  }
}

}  // namespace
}  // namespace drav::signalr
