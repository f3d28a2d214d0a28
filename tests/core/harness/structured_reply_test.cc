/*
 * Checks the two gates a structured reply passes. Refusal judges the schema alone and names the
 * keyword that cannot be honoured, or returns nothing when the schema is usable. Accept takes a
 * reply and a schema and returns the reply as compact JSON, or nothing when either of them fails.
 * StripFence is tested by itself for the Markdown fence that may surround a reply.
 */
#include "core/harness/structured_reply.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace drav {
namespace {

std::string Refusing(std::string_view keyword) {
  return "The JSON schema uses '" + std::string(keyword) + "', which a reply cannot be checked against.";
}

TEST(StructuredReplyTest, SchemasThatCannotBeHonoured) {
  struct Case {
    std::string schema;
    std::optional<std::string> refusal;
  };
  // Seventy levels of items around true: valid JSON that is refused for its depth, and reported
  // under the word schema because no single keyword is at fault.
  const std::string deep_schema = [] {
    std::string text = "true";
    for (int i = 0; i < 70; ++i) text = "{\"items\":" + text + "}";
    return text;
  }();
  // Unknown keywords are refused even when nested, while format and description pass. minLength
  // takes plain whole digits, so 1e1 is refused although it equals 10. In a $ref, ~1 stands for a
  // slash, so a~1b finds the key a/b; a target outside $defs is refused even if it exists. A
  // definition may refer to itself.
  const Case cases[] = {
      {R"({"type":"string","format":"email","description":"d"})", std::nullopt},
      {R"({"type":"string","nullable":true})", Refusing("nullable")},
      {R"({"type":"object","not":{}})", Refusing("not")},
      {R"({"items":[{"type":"string"}]})", Refusing("items")},
      {R"({"enum":[]})", Refusing("enum")},
      {R"({"type":["string","thing"]})", Refusing("type")},
      {R"({"properties":{"a":{"uniqueItems":true}}})", Refusing("uniqueItems")},
      {R"({"minLength":1.5})", Refusing("minLength")},
      {R"({"minLength":1e1})", Refusing("minLength")},
      {R"({"exclusiveMinimum":true})", Refusing("exclusiveMinimum")},
      {R"({"pattern":"(unclosed"})", Refusing("pattern")},
      {R"({"$defs":{"a/b":{"type":"string"}},"$ref":"#/$defs/a~1b"})", std::nullopt},
      {R"({"properties":{"a":{"type":"string"}},"$ref":"#/properties/a"})", Refusing("$ref")},
      {R"({"$ref":"#/$defs/missing"})", Refusing("$ref")},
      {R"({"$defs":{"node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node"}}}},"$ref":"#/$defs/node"})",
       std::nullopt},
      {"true", std::nullopt},
      {"[1]", Refusing("schema")},
      {deep_schema, Refusing("schema")},
      {"{\"type\":\"string\",}", "The JSON schema is not valid JSON."},
      {"{\"type\":\"string\"} // comment", "The JSON schema is not valid JSON."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema.substr(0, 80));
    EXPECT_EQ(StructuredReply::Refusal(c.schema), c.refusal);
  }
}

TEST(StructuredReplyTest, RepliesCheckedAgainstTheSchema) {
  struct Case {
    const char* schema;
    std::string reply;
    std::optional<std::string> accepted;
  };
  // Accepted text drops outer whitespace but keeps number spelling (2.50, 1e2) and duplicate keys.
  // A fence counts only when it wraps the whole reply. Lengths count visible characters: e with a
  // combining accent is one. Integers are judged by value, so 2.0 passes. required does not apply
  // to an array. 3 fails the first oneOf because it matches both branches. Patterns may match
  // anywhere, and the (a+)+$ row would make a naive backtracking matcher run extremely long. An
  // unusable schema rejects even a fitting reply.
  const Case cases[] = {
      {"true", R"( {"any": [1, 2.50, "x"]} )", R"({"any":[1,2.50,"x"]})"},
      {"false", "1", std::nullopt},
      {R"({"type":"object"})", "```json\n{\"a\": 1}\n```\n", R"({"a":1})"},
      {R"({"type":"object"})", "Here it is: ```json\n{\"a\": 1}\n```", std::nullopt},
      {R"({"minLength":1,"maxLength":1})", "\"e\xCC\x81\"", "\"e\xCC\x81\""},
      {R"({"maxLength":1})", "\"ab\"", std::nullopt},
      {R"({"exclusiveMinimum":0})", "0", std::nullopt},
      {R"({"exclusiveMinimum":0})", "0.1", "0.1"},
      {R"({"type":"integer"})", "2.0", "2.0"},
      {R"({"type":"integer"})", "1e2", "1e2"},
      {R"({"type":"integer"})", "2.5", std::nullopt},
      {R"({"required":["a"]})", R"({"b":1})", std::nullopt},
      {R"({"required":["a"]})", "[1]", "[1]"},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "3", std::nullopt},
      {R"({"oneOf":[{"type":"number"},{"type":"string"}]})", "3", "3"},
      {R"({"type":"object"})", R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"a":"x"})", R"({"a":"x"})"},
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"a":"x","b":1})", std::nullopt},
      {R"({"enum":[1,"x",{"k":[true]}]})", R"({"k":[true]})", R"({"k":[true]})"},
      {R"({"const":1})", "1.0", "1.0"},
      {R"({"pattern":"b+"})", "\"abbc\"", "\"abbc\""},
      {R"({"pattern":"^b"})", "\"abbc\"", std::nullopt},
      {R"({"pattern":"(a+)+$"})", "\"" + std::string(40, 'a') + "!\"", std::nullopt},
      {R"({"minItems":2})", "[1]", std::nullopt},
      {R"({"type":"string"})", "\"<a href='x'>&\\u00e9\\n\\\"\"", "\"<a href='x'>&\xC3\xA9\\n\\\"\""},
      {R"({"type":"object","not":{}})", "{}", std::nullopt},
      {R"({"type":"object"})", "{\"a\":1,}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " / " + c.reply.substr(0, 60));
    EXPECT_EQ(StructuredReply::Accept(c.reply, c.schema), c.accepted);
  }
}

TEST(StructuredReplyTest, OneEmojiOfSeveralCodePointsIsOneCharacter) {
  const char* schema = R"({"minLength":1,"maxLength":1})";
  // Two emoji with a zero-width joiner (E2 80 8D) between them: three code points shown as one
  // character. The next check leaves out the joiner, which makes two characters and breaks
  // maxLength 1.
  EXPECT_TRUE(StructuredReply::Accept("\"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\"", schema).has_value());
  EXPECT_FALSE(StructuredReply::Accept("\"\xF0\x9F\x91\xA9\xF0\x9F\x92\xBB\"", schema).has_value());
}

TEST(StructuredReplyTest, DeepValuesAndRecursiveSchemas) {
  const std::string schema =
      R"({"$defs":{"node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node"}}}},"$ref":"#/$defs/node"})";
  // Wraps an empty object length times: chain(2) is {"next":{"next":{}}}. It is built without
  // whitespace, so an accepted chain comes back equal to its input.
  auto chain = [](int length) {
    std::string text = "{}";
    for (int i = 0; i < length; ++i) text = "{\"next\":" + text + "}";
    return text;
  };
  // The schema is recursive and sets no limit itself; the limit is on steps taken while checking.
  // Five levels fit, but forty need about eighty steps and are turned down.
  EXPECT_EQ(StructuredReply::Accept(chain(5), schema), chain(5));
  // Each level is a reference step and a property step.
  EXPECT_EQ(StructuredReply::Accept(chain(40), schema), std::nullopt);
}

TEST(StructuredReplyTest, StripFence) {
  EXPECT_EQ(StructuredReply::StripFence("  ```json\n{\"a\":1}\n```  "), "{\"a\":1}");
  // A missing closing fence is tolerated. In the next check the opening fence has no line break
  // after it, so the text is not taken as fenced and stays whole.
  EXPECT_EQ(StructuredReply::StripFence("```\n[1]"), "[1]");
  EXPECT_EQ(StructuredReply::StripFence("```[1]```"), "```[1]```");
  EXPECT_EQ(StructuredReply::StripFence(" {\"a\":1} \n"), "{\"a\":1}");
}

}  // namespace
}  // namespace drav
