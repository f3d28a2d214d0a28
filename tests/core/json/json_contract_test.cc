/*
 * Fixes what the typed codec accepts, what it writes and the exact messages it fails with. Read
 * turns text into a record, container or scalar and Write turns it back, both under a set of
 * options; many tests run one input under two sets to show where they part. The context options
 * are the stricter reader and escape more when writing, and the hub options are looser in both.
 * Further tests cover nesting depth, nulls, required members, enumerations and raw values carried
 * through a record.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/json/codec.h"
#include "tests/core/json/json_records.h"


// Types read or written by the tests are listed here one by one. ManyRequired has its own line
// further down, because it is defined in between.
DRAV_JSON_INSTANTIATE(json_test::Ack)
DRAV_JSON_INSTANTIATE(json_test::Everything)
DRAV_JSON_INSTANTIATE(json_test::Line)
DRAV_JSON_INSTANTIATE(std::vector<json_test::Liveness>)
DRAV_JSON_INSTANTIATE(json_test::Liveness)
DRAV_JSON_INSTANTIATE(std::string)
DRAV_JSON_INSTANTIATE(std::vector<int32_t>)
DRAV_JSON_INSTANTIATE(std::vector<std::string>)
DRAV_JSON_INSTANTIATE(std::vector<std::optional<std::string>>)
DRAV_JSON_INSTANTIATE(int32_t)
DRAV_JSON_INSTANTIATE(int64_t)
DRAV_JSON_INSTANTIATE(uint64_t)
DRAV_JSON_INSTANTIATE(double)
DRAV_JSON_INSTANTIATE(json::DateTimeOffset)
DRAV_JSON_INSTANTIATE(json::Guid)
DRAV_JSON_INSTANTIATE(json::Bytes)
DRAV_JSON_INSTANTIATE(json::Map<std::optional<std::string>>)

namespace drav::json_test {
namespace {

// A failure's message without its " Path: ... | LineNumber ..." suffix.
std::string What(const Error& error) { return error.message.substr(0, error.message.rfind(" Path: ")); }

TEST(JsonContractTest, ReadsAckUnderBothOptionSets) {
  struct Case {
    const char* input;
    int64_t context;  // -1: the read fails
    int64_t hub;
  };
  // Where the two columns differ, the context options match names by exact case: Next_Line_Number
  // is unknown to them and passed over, so the member keeps 0, while the hub options match it.
  // Comments, trailing commas and a second value are refused under both.
  const Case cases[] = {
      {R"({"next_line_number":5})", 5, 5},
      {R"({"Next_Line_Number":5})", 0, 5},
      {R"({"next_line_number":5,"next_line_number":7})", 7, 7},
      {R"({"other":{"a":[1,{"b":[]}],"c":"}"},"next_line_number":5,"x":[[]]})", 5, 5},
      {R"({"next_line_number":null})", -1, -1},
      {R"({"next_line_number":"5"})", -1, -1},
      {R"({"next_line_number":5,})", -1, -1},
      {R"({"next_line_number":5 /* c */})", -1, -1},
      {R"({"next_line_number":5}// c)", -1, -1},
      {R"([1,])", -1, -1},
      {R"({"next_line_number":5} {})", -1, -1},
      {R"({"next_line_number":05})", -1, -1},
      {R"()", -1, -1},
      {R"(null)", -1, -1},
  };
  for (const auto& c : cases) {
    auto context = json::Read<Ack>(c.input, json::ContextOptions());
    auto hub = json::Read<Ack>(c.input, json::HubOptions());
    // A failed read becomes -1. That works as a marker because no input holds -1 as its number.
    EXPECT_EQ(context ? context->next_line_number : -1, c.context) << c.input;
    EXPECT_EQ(hub ? hub->next_line_number : -1, c.hub) << c.input;
  }
}

TEST(JsonContractTest, NullIntoValueKindNamesTheType) {
  auto ack = json::Read<Ack>(R"({"next_line_number":null})");
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().code, ErrorReason::kInvalid);
  // Positions count from zero. The brace is byte 0, the quoted name takes bytes 1 to 18 and the
  // colon 19, so the null starts at byte 20.
  EXPECT_EQ(ack.error().message,
            "The JSON value could not be converted to Int64. Path: $.next_line_number | LineNumber: 0 | "
            "BytePositionInLine: 20.");
  // The path also comes alone as the subject, so a caller need not cut it out of the message.
  EXPECT_EQ(ack.error().subject, "$.next_line_number");
  auto value_record = json::Read<Ack>("null");
  ASSERT_FALSE(value_record);
  // The message gives the record's JSON type name, which here is not the name of the C++ type Ack.
  EXPECT_EQ(What(value_record.error()), "The JSON value could not be converted to TranscriptBatchAck.");
}

TEST(JsonContractTest, FailureReportsPathLineAndByte) {
  // The value at fault stands on the third line, reported as 2. Three spaces, a brace, the quoted
  // name of 13 bytes and a colon fill bytes 0 to 17, so 1.5 starts at byte 18. The path counts
  // array elements from zero too, hence lines[1].
  auto r = json::Read<Everything>("{\"id\":\"x\",\n  \"lines\":[{\"line_number\":1},\n   {\"line_number\":1.5}]}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().subject, "$.lines[1].line_number");
  EXPECT_EQ(r.error().message,
            "The JSON value could not be converted to Int64. Path: $.lines[1].line_number | LineNumber: 2 | "
            "BytePositionInLine: 18.");
}

struct ManyRequired {
  int32_t alpha_member = 0;
  int32_t bravo_member = 0;
  int32_t charlie_member = 0;
  int32_t delta_member = 0;
  int32_t echo_member = 0;
  // An optional member can be required as well: required means that the name must appear, while
  // optional means that its value may be null.
  std::optional<std::string> foxtrot;
  static constexpr auto kJson = json::Record(
      "ManyRequired", json::Member("alpha_member", &ManyRequired::alpha_member).Required(),
      json::Member("bravo_member", &ManyRequired::bravo_member).Required(),
      json::Member("charlie_member", &ManyRequired::charlie_member).Required(),
      json::Member("delta_member", &ManyRequired::delta_member).Required(),
      json::Member("echo_member", &ManyRequired::echo_member).Required(),
      json::Member("foxtrot", &ManyRequired::foxtrot).Required());
};

}  // namespace
}  // namespace drav::json_test

// The namespaces close before this line, so the macro stands at global scope and after the type's
// definition. The unnamed namespace does not stand in the way, since its names can be reached
// through json_test within the same translation unit.
DRAV_JSON_INSTANTIATE(json_test::ManyRequired)

namespace drav::json_test {
namespace {

TEST(JsonContractTest, MissingRequiredListsWireNamesUpToTheCutOff) {
  // With quotes and separators the list grows to 14, 30, 48 and then 64 characters. The fourth
  // name passes 60, so echo_member and foxtrot go unnamed although they are missing too.
  auto all = json::Read<ManyRequired>("{}");
  ASSERT_FALSE(all);
  // The list stops after the entry that brings it to 60 characters.
  EXPECT_EQ(What(all.error()),
            "JSON deserialization for type 'ManyRequired' was missing required properties including: "
            "'alpha_member', 'bravo_member', 'charlie_member', 'delta_member'.");
  // Only foxtrot is left out here. Being a std::optional does not excuse it, and the message names
  // it alone.
  auto one = json::Read<ManyRequired>(
      R"({"alpha_member":1,"bravo_member":2,"charlie_member":3,"delta_member":4,"echo_member":5})");
  ASSERT_FALSE(one);
  EXPECT_EQ(What(one.error()),
            "JSON deserialization for type 'ManyRequired' was missing required properties including: 'foxtrot'.");
  auto with_null = json::Read<ManyRequired>(
      R"({"alpha_member":1,"bravo_member":2,"charlie_member":3,"delta_member":4,"echo_member":5,"foxtrot":null})");
  // A null satisfies the requirement, and the member reads as empty.
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->foxtrot.has_value());
}

TEST(JsonContractTest, RoundTripsEveryKindWithLeaveOutConditions) {
  Everything e;
  e.id = "a<b";
  e.flag = true;
  e.count = -3;
  // This is the largest uint64_t, 2^64 - 1. A double could not hold it exactly, so a detour
  // through floating point would show up in the text.
  e.big = 18446744073709551615u;
  e.ratio = 0.1;
  e.at = *json::DateTimeOffset::Parse("2024-05-01T12:00:00.12+02:00");
  e.guid = json::Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  // Bytes are written as base64. The first three give AQID; the last, 250, is 11111010 in binary
  // and splits into 111110 and 100000, which are + and g, followed by two padding signs.
  e.data.data = {1, 2, 3, 250};
  // The raw value keeps 1.50 with its zero, but its strings are rewritten: the escaped slash comes
  // out as a plain one.
  e.raw = *json::ParseElement(R"({"price":1.50,"list":[true,null,"\/"]})");
  e.liveness = Liveness::kNotFound;
  e.lines = {{1, "x"}, {2, "\"y\""}};
  e.tags = {"t", std::nullopt};
  e.counters.Set("B", 1);
  e.counters.Set("a", 2);
  e.meta.Set("m", json::JsonElement::Null());
  e.skipped = 9;
  auto text = json::Write(e);
  ASSERT_TRUE(text) << text.error().message;
  // Empty optionals are not all treated alike: title and maybe are written as null, while note,
  // sparse and ack are left out. Which of the two happens is set per member, so changing one
  // changes this text.
  EXPECT_EQ(*text,
            R"({"id":"a\u003Cb","title":null,"flag":true,"count":-3,"big":18446744073709551615,"ratio":0.1,)"
            R"("maybe":null,"at":"2024-05-01T12:00:00.12+02:00","guid":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("data":"AQID+g==","raw":{"price":1.50,"list":[true,null,"/"]},"liveness":"not_found",)"
            R"("lines":[{"line_number":1,"text":"x"},{"line_number":2,"text":"\u0022y\u0022"}],)"
            R"("tags":["t",null],"counters":{"B":1,"a":2},"meta":{"m":null}})");
  auto back = json::Read<Everything>(*text);
  ASSERT_TRUE(back) << back.error().message;
  e.skipped = 0;  // never written, never read
  EXPECT_EQ(*back, e);

  // The hub's general path differs only where escaping differs.
  auto hub = json::Write(e, json::HubOptions());
  ASSERT_TRUE(hub);
  EXPECT_NE(hub->find(R"("id":"a<b")"), std::string::npos);
  EXPECT_EQ(*json::Read<Everything>(*hub, json::HubOptions()), e);
}

TEST(JsonContractTest, DirectWritersMatchTheGeneralPath) {
  Everything e;
  e.id = "x";
  e.note = "n";
  e.sparse = 4;
  e.ack = Ack{3};
  // The raw member needs a value, if only null; a default one makes Write fail.
  e.raw = json::JsonElement::Null();
  for (const json::Options& options : {json::ContextOptions(), json::HubOptions()}) {
    json::Options general = options;
    // Turning the flag off in a copy leaves all other options alone, so a difference between the
    // two texts can come only from the path taken.
    general.direct_writers = false;
    auto direct = json::Write(e, options);
    auto slow = json::Write(e, general);
    ASSERT_TRUE(direct && slow);
    EXPECT_EQ(*direct, *slow);
    // Equal texts alone would not show that these members were written, since both paths could
    // have left them out. Their presence is therefore checked separately.
    EXPECT_NE(direct->find(R"("sparse":4)"), std::string::npos);
    EXPECT_NE(direct->find(R"("ack":{"next_line_number":3})"), std::string::npos);
  }
}

TEST(JsonContractTest, UndefinedRawValueCannotBeWritten) {
  Everything e;
  // A default Everything has a raw member that was never given a value. Write reports this as an
  // error and does not put null in its place.
  auto text = json::Write(e);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message.find("holds no value"), std::string::npos);
}

TEST(JsonContractTest, IndentedLayout) {
  Everything e;
  e.id = "x";
  e.raw = *json::ParseElement(R"({"a":[1,{}],"b":[]})");
  e.lines = {{1, "l"}};
  auto text = json::Write(e, json::IndentedOptions());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"id\": \"x\",\n  \"title\": null,\n  \"flag\": false,\n")) << *text;
  // Each level indents by two spaces and a space follows each colon, but empty containers stay
  // closed on one line, as {} and [] do here.
  EXPECT_NE(text->find("  \"raw\": {\n    \"a\": [\n      1,\n      {}\n    ],\n    \"b\": []\n  },\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("  \"lines\": [\n    {\n      \"line_number\": 1,\n      \"text\": \"l\"\n    }\n  ],\n"),
            std::string::npos);
  // Meta is the last member written, and no line break follows the closing brace.
  EXPECT_TRUE(text->ends_with(",\n  \"counters\": {},\n  \"meta\": {}\n}")) << *text;
}

TEST(JsonContractTest, NullIntoContainersAndStrings) {
  // A plain string reads null as empty; an optional keeps the null.
  auto r = json::Read<Everything>(
      R"({"id":null,"title":null,"lines":null,"counters":null,"data":null,"extra":null,"raw":null,"ack":null})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "");
  EXPECT_FALSE(r->title.has_value());
  // Reading null gives the raw member a value of the kind null. That differs from a member left
  // undefined, and it is why the Write below succeeds.
  EXPECT_EQ(r->raw.kind(), json::JsonElement::Kind::kNull);
  EXPECT_FALSE(r->ack.has_value());
  EXPECT_NE(json::Write(*r)->find(R"("title":null)"), std::string::npos);

  // Null is refused where the element type has no empty state, as for an int32_t, whereas a vector
  // of optional strings takes it and writes it back.
  EXPECT_FALSE(json::Read<std::vector<int32_t>>("[1,null]"));
  auto strings = json::Read<std::vector<std::optional<std::string>>>(R"(["a",null])");
  ASSERT_TRUE(strings);
  EXPECT_EQ(*json::Write(*strings), R"(["a",null])");
  // The map as a whole may be null, as above, but a null inside it is refused, because its values
  // are numbers.
  EXPECT_FALSE(json::Read<Everything>(R"({"id":"x","counters":{"a":null}})"));
  EXPECT_FALSE(json::Read<Everything>(R"({"id":"x","lines":{}})"));
  EXPECT_FALSE(json::Read<Everything>(R"({"id":"x","flag":1})"));
}

TEST(JsonContractTest, ValuesPresentRefusesMissingOrNullEmptiableMembers) {
  json::Options strict = json::ContextOptions();
  strict.values_present = true;
  // Every member that reads null as empty, present and not null; the rest
  // left out or null, as they may be.
  const std::string base = R"("id":"x","data":"","lines":[{"line_number":1,"text":"t"}],"tags":[null],)"
                           R"("counters":{},"meta":{},"title":null,"ack":null)";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // Most failing cases append a second, null member to the full base text. The earlier good value
  // does not make up for it. The null inside extra passes because it belongs to a raw object's
  // content, and the null in tags passes because its elements are optional.
  const Case cases[] = {
      {"all present", "{" + base + "}", true},
      {"a byte string missing", R"({"id":"x","lines":[],"tags":[],"counters":{},"meta":{}})", false},
      {"a plain string null", "{" + base + R"(,"id":null})", false},
      {"a byte string null", "{" + base + R"(,"data":null})", false},
      {"an array null", "{" + base + R"(,"lines":null})", false},
      {"a record element null", "{" + base + R"(,"lines":[null]})", false},
      {"a nested record's string missing", "{" + base + R"(,"lines":[{"line_number":1}]})", false},
      {"a map null", "{" + base + R"(,"counters":null})", false},
      {"an object member null", "{" + base + R"(,"extra":{"k":null}})", true},
      {"the root null", "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Read<Everything>(c.text, strict).has_value(), c.reads);
    // Without the option each of them reads.
    if (c.text != "null") EXPECT_TRUE(json::Read<Everything>(c.text).has_value());
  }
  // The member text is not missed without the option, where it stays empty; under it, the read
  // fails and the message gives the wire name.
  auto missing = json::Read<Line>(R"({"line_number":1})", strict);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("'text'"), std::string::npos) << missing.error().message;
}

TEST(JsonContractTest, MapsKeepOrderAndTakeTheLaterDuplicate) {
  auto m = json::Read<json::Map<std::optional<std::string>>>(R"({"z":"1","a":null,"z":"2","b\u0022":"3"})");
  ASSERT_TRUE(m);
  // The two z entries become one, leaving z, a and b". The entry keeps the place of the first and
  // takes the value of the second, so z still comes first, now with 2.
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ(*json::Write(*m), R"({"z":"2","a":null,"b\u0022":"3"})");
  EXPECT_EQ(*json::Write(*m, json::HubOptions()), R"({"z":"2","a":null,"b\"":"3"})");
}

TEST(JsonContractTest, RawValuesKeepDigitsAndOrder) {
  for (const char* text : {R"({"n":1.50,"n":-0.0e+10,"s":"\u00e9\t"})", "1.50", "null", R"([{}, [], "x"])"}) {
    auto element = json::ParseElement(text);
    ASSERT_TRUE(element) << text;
    // The written text may spell characters differently from the input, so it is parsed again and
    // the elements are compared, not the texts.
    auto back = json::ParseElement(*json::Write(*element));
    EXPECT_EQ(*back, *element);
  }
  // A raw object keeps both members of a repeated name, unlike a Map, and loses the white space
  // between its tokens.
  EXPECT_EQ(*json::Write(*json::ParseElement(R"({ "n" : 1.50, "n" : 2 })")), R"({"n":1.50,"n":2})");
  // The escape is written anew with upper-case hex digits, not copied from the input.
  EXPECT_EQ(*json::Write(*json::ParseElement(R"("\u00e9")")), R"("\u00E9")");
}

// The limit leaves a tool input as deep as a Struct holds room for the
// records around it.
TEST(JsonContractTest, NestingLimitIsTheContractDepth) {
  static_assert(json::kMaxDepth >= json::kMaxValueDepth + 8);
  const int limit = json::kMaxDepth;
  const std::string exceeded = "The maximum configured depth of " + std::to_string(limit) + " has been exceeded.";
  // The record's own object is the first level, so nested(limit - 1) reaches the limit exactly and
  // nested(limit) goes one past it.
  auto nested = [](int arrays) {
    return R"({"id":"x","raw":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(json::Read<Everything>(nested(limit - 1)));
  auto too_deep = json::Read<Everything>(nested(limit));
  ASSERT_FALSE(too_deep);
  // The message ends with the kind of container that could not be opened: an array here, an object
  // in the text built below.
  EXPECT_EQ(What(too_deep.error()), exceeded + " Cannot read next JSON array.");
  std::string objects;
  for (int i = 0; i < limit + 1; ++i) objects += R"({"a":)";
  objects += "1" + std::string(limit + 1, '}');
  EXPECT_EQ(What(json::ParseElement(objects).error()), exceeded + " Cannot read next JSON object.");

  // Writing is limited the same way: limit - 1 arrays inside a record write
  // back.
  auto ok = json::Read<Everything>(nested(limit - 1));
  EXPECT_TRUE(json::Write(*ok));
  // Standing alone, limit arrays are allowed. Placed in a record they lie one level deeper, so the
  // same element can be parsed but not written as part of e.
  auto element = json::ParseElement(std::string(limit, '[') + std::string(limit, ']'));
  ASSERT_TRUE(element);
  Everything e;
  e.raw = *element;
  EXPECT_FALSE(json::Write(e));
}

TEST(JsonContractTest, EnumerationsByWireNameNumberAndFlags) {
  struct Case {
    const char* input;
    int expected;  // -1: fails
  };
  // Names are matched by exact case for live and not_found, but in any case for default. Spaces
  // around a name are dropped, and names joined by commas combine as bits: default is 2 and
  // reviewflow 4, which gives 6. An integer need not match a declared value, as 7 shows, but must
  // fit 32 bits, so 2147483648 fails.
  const Case cases[] = {
      {R"("live")", 0},          {R"("  live ")", 0},     {"0", 0},
      {R"("LIVE")", -1},         {R"("default")", 2},     {R"("DEFAULT")", 2},
      {R"("not_found")", 1},     {R"("Not_Found")", -1},  {"7", 7},
      {R"("+9")", 9},            {R"("-1")", -1 - 0},     {R"("Default, reviewflow")", 6},
      {R"("Default,nope")", -1}, {"1.0", -1},             {"null", -1},
      {"true", -1},              {"2147483648", -1},
  };
  for (const auto& c : cases) {
    auto value = json::Read<Liveness>(c.input);
    // For this input -1 is the value read, which the table cannot tell from its failure marker, so
    // success is checked on its own. The std::string makes the comparison one of characters and
    // not of pointers.
    if (std::string(c.input) == R"("-1")") {
      ASSERT_TRUE(value);
      EXPECT_EQ(static_cast<int>(*value), -1);
      continue;
    }
    EXPECT_EQ(value ? static_cast<int>(*value) : -1, c.expected) << c.input;
  }
  EXPECT_EQ(*json::Write(Liveness::kReviewFlow), R"("ReviewFlow")");
  // No single name stands for 6, so the number is written, although a list of names would be
  // accepted when reading.
  EXPECT_EQ(*json::Write(static_cast<Liveness>(6)), "6");
  EXPECT_EQ(What(json::Read<Liveness>(R"("nope")").error()),
            "The JSON value could not be converted to AgentLiveness.");
}

// The hub's options read a lone surrogate escape as U+FFFD; the context's
// options keep refusing it.
TEST(JsonContractTest, LoneSurrogatesReadAsReplacementOnlyOnTheHub) {
  // The first text has a high surrogate with nothing after it, the second a low one with nothing
  // before it; either half alone is invalid.
  for (const char* text : {R"({"text":"cut \ud83d"})", R"({"text":"\ude00 cut"})"}) {
    EXPECT_FALSE(json::Read<Line>(text, json::ContextOptions())) << text;
    auto hub = json::Read<Line>(text, json::HubOptions());
    ASSERT_TRUE(hub) << text << ": " << hub.error().message;
    // The three bytes are U+FFFD in UTF-8. The search accepts them anywhere in the text, since the
    // replacement stands at the end in one case and at the start in the other.
    EXPECT_NE(hub->text.find("\xEF\xBF\xBD"), std::string::npos) << text;
  }
  auto pair = json::Read<Line>(R"({"text":"\ud83d\ude00"})", json::HubOptions());
  ASSERT_TRUE(pair);
  // A complete pair is joined, not replaced: 0x10000 + (0x3D << 10) + 0x200 is U+1F600, which
  // takes these four bytes in UTF-8.
  EXPECT_EQ(pair->text, "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace drav::json_test
