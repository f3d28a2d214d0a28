/*
 * Checks the helpers that read parts of a raw JSON element by reaching the same value along
 * several routes and requiring the same answer. Text goes through Element into a JsonElement,
 * which is then asked directly, through MemberViews over its text, or as a JsonObject that can be
 * edited. Where no written answer is given, a walk with the Reader or the parsed element serves as
 * the reference. A string_view result owns no bytes, so the tests keep the element or text behind
 * it alive while they compare.
 */
#include "core/json/element_access.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace drav::json {
namespace {

// A text that fails to parse is recorded as a test failure, and the caller gets an element without
// a value. The test therefore runs on, and a failed Result is not dereferenced.
JsonElement Element(std::string_view text) {
  Result<JsonElement> element = ParseElement(text);
  EXPECT_TRUE(element) << text;
  return element ? *element : JsonElement();
}

TEST(ElementAccessTest, PartsOfARawElementReadOnlyWhenOfTheirKind) {
  const JsonElement call = Element(R"({"title":"Running: ls","id":7,"big":1e3,"nested":{"a":[1,"x"]},"title":"again"})");
  EXPECT_EQ(StringMemberOf(call, "title"), "again") << "the last of repeated names";
  // A member of another kind gives the same nullopt as an absent one: id is there, but holds the
  // number 7.
  EXPECT_EQ(StringMemberOf(call, "id"), std::nullopt);
  EXPECT_EQ(StringMemberOf(call, "absent"), std::nullopt);
  // The lookup is dereferenced unchecked, which holds because id and big are both in the literal
  // above.
  EXPECT_EQ(Int64Of(*MemberOf(call, "id")), 7);
  EXPECT_EQ(Int64Of(*MemberOf(call, "big")), std::nullopt) << "a number with an exponent is no integer";
  const std::optional<JsonElement> nested = MemberOf(call, "nested");
  ASSERT_TRUE(nested);
  const std::optional<std::vector<JsonElement>> list = ArrayOf(*MemberOf(*nested, "a"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(StringOf((*list)[1]), "x");
  EXPECT_EQ(StringOf((*list)[0]), std::nullopt);
  EXPECT_EQ(ObjectOf(Element("[1]")), std::nullopt);
  // Asking an element that is no object for a member gives nullopt, as an absent name does, so
  // callers need not test the kind first.
  EXPECT_EQ(MemberOf(Element("\"text\""), "title"), std::nullopt);
  EXPECT_EQ(ObjectOf(JsonElement()), std::nullopt);
  // The number is INT64_MAX + 1, the smallest positive integer that does not fit; it is refused
  // rather than wrapped or clamped.
  EXPECT_EQ(Int64Of(Element("9223372036854775808")), std::nullopt);
}

// The value of the last member named `name`, as a reader walking the object
// finds it; none when absent or when the element is no object.
std::optional<JsonElement> ReaderMember(const JsonElement& object, std::string_view name) {
  Reader reader(object.text(), ContextOptions());
  // The first Read moves onto the value's opening token. An array or a string ends the walk here,
  // so such an element has no members whatever it contains.
  if (!reader.Read() || reader.token() != Token::kBeginObject) return std::nullopt;
  std::optional<JsonElement> found;
  // After each value the next Read gives another name or the closing brace; the brace, not being a
  // name, ends the loop.
  while (reader.Read() && reader.token() == Token::kPropertyName) {
    // The name must be compared before the next Read, which moves the reader on from the name to
    // its value.
    const bool named = reader.Text() == name;
    std::string_view source;
    // SkipValue passes the whole value and leaves its text in source. A name inside a nested
    // object is thus not met by this loop: in {"o":{"id":"inner"}} no id is found.
    EXPECT_TRUE(reader.Read() && SkipValue(reader, source));
    // A later match overwrites an earlier one, which is how the last of a repeated name wins:
    // {"id":"first","id":7} ends with 7.
    if (named) found = Element(source);
  }
  return found;
}

// Member views read each member as the reading of the whole object does:
// the last of a repeated name, escaped names, values of every kind; in
// canonical text and in text the conservative escaping wrote.
TEST(ElementAccessTest, MemberViewsReadMembersAsTheObjectDoes) {
  const char* const objects[] = {
      R"({"id":"a\u0041\n","n":-12,"n2":1.5,"n3":2e3,"big":9223372036854775808,"o":{"id":"inner","k":[1]},"l":[1,"x"],"t":true,"z":null})",
      R"({"id":"first","id":7,"\u0069d2":"escaped name","id2":"later","":"empty name","o":[],"o":{"id":"won"}})",
      // Brackets and quotes inside the strings of a nested value passed over,
      // in short strings and in one longer than a glance.
      R"({"o":{"s":"}]\"{[","a":[[],{"id":"no"}],"l":"0123456789abcdef0123456789\\\"]}"},"id":"after","l":[{"k":"]"}]})",
      // Names and values that the conservative escaping writes escaped, and
      // a number or a literal that ends the object.
      R"({"<id>":"&","id":"<\u2028'","n":0,"t":false})",
      R"({"n":-0})",
      // Arrays whose elements hold commas and brackets in strings and
      // arrays of their own; whole numbers written as fractions.
      R"({"l":[{"id":"x"},2,{"id":"y,]"},[{"id":"deep"}],"z"],"o":[[]],"n":1.0,"n2":25e-1,"n3":-3e2})",
      R"({})",
      R"([{"id":"x"}])",
      R"("id")",
  };
  // Every name is asked of every object, so most objects also get names they lack. The empty
  // string is a real member name in the second object, and absent is in none of them.
  const std::string_view names[] = {"id", "id2", "n", "n2", "n3", "big", "o", "l", "t", "z", "", "absent"};
  using Kind = JsonElement::Kind;
  for (const char* const source : objects) {
    Writer writer(ContextOptions());
    writer.Element(Element(source));
    // The same value is built a second time from the writer's own output, so the views also meet
    // text in which a character such as < is spelled as an escape. The escaping and the depth
    // passed along describe that text and must come from the writer that made it.
    const JsonElement written =
        JsonElement::FromWrittenText(std::string(writer.text()), Escaping::kConservative, writer.deepest());
    // The braced list lives until the loop ends, so the views and string_views taken from an
    // object stay valid throughout the body.
    for (const JsonElement& object : {Element(source), written}) {
      const std::string_view text = object.text();
      const MemberViews views(object);
      EXPECT_EQ(views.IsObject(), object.kind() == Kind::kObject) << text;
      for (std::string_view name : names) {
        // The reader's answer is the reference for all checks below. When it is none, each typed
        // getter is expected to give nullopt too.
        const std::optional<JsonElement> member = ReaderMember(object, name);
        EXPECT_EQ(MemberOf(object, name), member) << text << " " << name;
        // The value as the object's text has it, read again canonical.
        const std::optional<std::string_view> found = views.Find(name);
        EXPECT_EQ(found.has_value(), member.has_value()) << text << " " << name;
        // Find gives the value in the spelling of the object's text, which may hold escapes, so it
        // is parsed again before it is compared with the reference.
        if (found && member) EXPECT_EQ(Element(*found).text(), member->text()) << text << " " << name;
        EXPECT_EQ(views.String(name), member ? StringOf(*member) : std::nullopt) << text << " " << name;
        EXPECT_EQ(views.Int64(name), member ? Int64Of(*member) : std::nullopt) << text << " " << name;
        // WholeNumber goes by value and not by spelling: n3 as -3e2 gives -300, while n2 as 25e-1
        // is 2.5 and gives nullopt.
        EXPECT_EQ(views.WholeNumber(name), member ? WholeNumberOf(*member) : std::nullopt) << text << " " << name;
        EXPECT_EQ(views.Double(name), member ? DoubleOf(*member) : std::nullopt) << text << " " << name;
        const std::optional<std::vector<MemberViews>> elements = views.Elements(name);
        const std::optional<std::vector<JsonElement>> array = member ? ArrayOf(*member) : std::nullopt;
        // Both sides must agree on being an array before either is dereferenced, and on the size
        // before the loop indexes them in step; hence ASSERT and not EXPECT.
        ASSERT_EQ(elements.has_value(), array.has_value()) << text << " " << name;
        if (elements) {
          ASSERT_EQ(elements->size(), array->size()) << text << " " << name;
          for (size_t i = 0; i < array->size(); ++i) {
            // Elements that are no objects still get a view, whose IsObject is false, so positions
            // match those of the array.
            EXPECT_EQ((*elements)[i].IsObject(), (*array)[i].kind() == Kind::kObject) << text << " " << name << i;
            EXPECT_EQ((*elements)[i].String("id"), StringMemberOf((*array)[i], "id")) << text << " " << name << i;
          }
        }
        // Element gives a value when the member has exactly the kind asked for. A member holding
        // true or null matches none of these four, so each of the four requests must come back
        // empty.
        for (Kind kind : {Kind::kObject, Kind::kArray, Kind::kString, Kind::kNumber}) {
          const std::optional<JsonElement> element = views.Element(name, kind);
          EXPECT_EQ(element.has_value(), member && member->kind() == kind) << text << " " << name;
          if (element && member) EXPECT_EQ(element->text(), member->text()) << text << " " << name;
        }
        // Object gives a view even when the member is absent or no object; that view answers false
        // and nullopt. This lets lookups be chained without a check between them, as in o then id,
        // which gives "inner" for the first object and "won" for the second.
        const MemberViews nested = views.Object(name);
        EXPECT_EQ(nested.IsObject(), member && member->kind() == Kind::kObject) << text << " " << name;
        EXPECT_EQ(nested.String("id"), member ? StringMemberOf(*member, "id") : std::nullopt) << text << " " << name;
      }
    }
  }
  // An element without a value, unlike JSON null, still gives a view that can be asked.
  EXPECT_FALSE(MemberViews(JsonElement()).IsObject());
  EXPECT_EQ(MemberViews(JsonElement()).Find("id"), std::nullopt);
}

TEST(ElementAccessTest, ElementsOfAnArrayMemberAreViewsInOrder) {
  const JsonElement element =
      Element(R"({"a":[{"id":"x","s":"],{"},7,{"id":"y","l":[1,{"id":"no"}]},[],"s"],"e":[],"o":{},"n":null})");
  const MemberViews views(element);
  // The first element holds the string "],{", which a split at bare commas and brackets would cut
  // apart; the count of five shows that strings are passed over whole.
  const std::optional<std::vector<MemberViews>> items = views.Elements("a");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 5u);
  EXPECT_EQ((*items)[0].String("id"), "x");
  EXPECT_FALSE((*items)[1].IsObject());
  // The id found is the element's own; the one inside its nested list, "no", does not replace it.
  EXPECT_EQ((*items)[2].String("id"), "y");
  EXPECT_EQ((*items)[2].Element("l"), Element(R"([1,{"id":"no"}])"));
  EXPECT_FALSE((*items)[3].IsObject());
  EXPECT_FALSE((*items)[4].IsObject());
  // An empty array gives a vector with no elements, while an object, a null and an absent member
  // give nullopt, so a caller can tell empty from not an array.
  EXPECT_EQ(views.Elements("e").value().size(), 0u);
  EXPECT_FALSE(views.Elements("o").has_value());
  EXPECT_FALSE(views.Elements("n").has_value());
  EXPECT_FALSE(views.Elements("absent").has_value());
}

// The end of a container, found in windows of its text, lies where the
// reader ends it, wherever the quotes, escapes and brackets fall against
// the windows; an array's elements and an object's members are found
// alike.
TEST(ElementAccessTest, ContainersEndWhereTheReaderEndsThem) {
  // Each shape puts quotes, backslashes and brackets behind the padding, so one more byte of
  // padding shifts them all by one place. Brackets inside strings must not count towards the
  // nesting, and an escaped quote must not end its string.
  const auto shapes = [](const std::string& pad, int depth) {
    const std::string nest_open(static_cast<size_t>(depth), '[');
    const std::string nest_close(static_cast<size_t>(depth), ']');
    return std::vector<std::string>{
        R"({"s":")" + pad + R"(","t":"]}","u":[)" + nest_open + nest_close + "]}",
        R"([")" + pad + R"(\"]","\\",{"x":")" + pad + R"([{\\"},)" + nest_open + R"(")" + pad + R"(")" + nest_close +
            "]",
        R"({"a":")" + pad + R"(\\\\\"\\","b":{"c":[1,2,{"d":"}}]]"}]},"e":")" + pad + R"("})",
        "[" + nest_open + "1" + nest_close + R"(,")" + pad + R"(\u0001"])",
    };
  };
  // Padding runs through each length from 0 to 139, while the depth starts again at 70: lengths 5
  // and 75 both nest five arrays, but at different offsets.
  for (int length = 0; length < 140; ++length) {
    const std::string pad(static_cast<size_t>(length), 'x');
    for (const std::string& shape : shapes(pad, length % 70)) {
      const JsonElement element = Element(shape);
      // More text follows the value: a comma, a string with closing brackets and one more bracket.
      // A scan that missed the true end would run into these and stop at a wrong place.
      const std::string followed = std::string(element.text()) + R"(,"]}"])";
      const char* const end = CheckedValueEnd(followed.data(), followed.data() + followed.size());
      // The end is one past the value's last byte, so it lies at the start plus the length of the
      // element's text.
      EXPECT_EQ(end, followed.data() + element.text().size()) << shape;
      // The shape stands on both sides of a 7, so the same text has to be found at two offsets
      // within one array.
      const JsonElement wrapped = Element("[" + shape + ",7," + shape + "]");
      const JsonElement holder = Element(R"({"l":)" + std::string(wrapped.text()) + "}");
      // The temporary MemberViews is gone after this statement, but the items are read further
      // down; holder, which has the text, outlives them.
      const std::optional<std::vector<MemberViews>> items = MemberViews(holder).Elements("l");
      ASSERT_TRUE(items) << shape;
      ASSERT_EQ(items->size(), 3u) << shape;
      EXPECT_EQ((*items)[0].text(), element.text()) << shape;
      EXPECT_EQ((*items)[1].text(), "7") << shape;
      EXPECT_EQ((*items)[2].text(), element.text()) << shape;
    }
  }
}

// The members asked for of an object's text, in one pass: the last of a
// repeated name, an escaped name by its text; none for the others.
// Views of compact text taken in the pass that checks it read as those of
// the text's element; text that is no JSON value, or has white space between
// its tokens, gives none (its element gives the views).
TEST(ElementAccessTest, ViewsOfCompactTextReadAsThoseOfItsElement) {
  struct Case {
    std::string_view text;
    bool taken;
  };
  // The refused texts are of two sorts: valid JSON with white space outside strings, and broken
  // JSON such as a trailing comma, a missing brace, a lone surrogate, a cut-off UTF-8 sequence, a
  // leading zero or a second value.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[1,{"c":"x"}],"a":"\u0026\u00e9","d":{},"e":[]})", true},
      {R"({"n\u0061me":true,"":null,"s":"q\"\\\n\t\ud83d\ude00"})", true},
      {R"({"deep":[[[{"x":[-1.50e+3]}]]],"z":false})", true},
      {R"({})", true},
      {R"([1,{"a":2}])", true},
      {R"("text")", true},
      {"7", true},
      {R"({"a": 1})", false},
      {R"({"a" :1})", false},
      {R"( {"a":1})", false},
      {R"({"a":1} )", false},
      {R"({"a":[1, 2]})", false},
      {R"({"a":{"b":1 }})", false},
      {R"({"a":1,})", false},
      {R"({"a":1)", false},
      {R"({"a":"\ud800"})", false},
      {"{\"a\":\"\xC3\"}", false},
      {R"({"a":01})", false},
      {R"({"a":1}{})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::optional<MemberViews> views = MemberViews::OfText(c.text);
    ASSERT_EQ(views.has_value(), c.taken) << c.text;
    // A refused case ends here; going on would hand broken text to Element, which records a
    // failure.
    if (!views) continue;
    const JsonElement element = Element(c.text);
    const MemberViews expected(element);
    EXPECT_EQ(views->IsObject(), expected.IsObject()) << c.text;
    // The views keep the given spelling byte for byte, whereas an element's text is canonical.
    // Values are therefore compared below as decoded strings or as elements, not as raw text.
    EXPECT_EQ(views->text(), c.text);
    const auto members = views->Members();
    const auto expected_members = expected.Members();
    ASSERT_EQ(members.size(), expected_members.size()) << c.text;
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(members[i].first, expected_members[i].first) << c.text;
      // The value as the text has it; its copy is the element's.
      EXPECT_EQ(MemberViews::StringOfValue(members[i].second), MemberViews::StringOfValue(expected_members[i].second))
          << c.text;
      EXPECT_EQ(views->Element(members[i].first), expected.Element(members[i].first)) << c.text;
      EXPECT_EQ(views->Element(members[i].first)->text(), expected.Element(members[i].first)->text()) << c.text;
      EXPECT_EQ(views->At(members[i].second).Members().size(), expected.At(expected_members[i].second).Members().size())
          << c.text;
    }
  }
  // Nested members read through views of the text itself.
  const std::optional<MemberViews> nested = MemberViews::OfText(R"({"o":{"p":[1,2],"q":"r"}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->Object("o").String("q"), "r");
  EXPECT_EQ(nested->Object("o").Items("p")->size(), 2u);
}

TEST(ElementAccessTest, MembersFoundInAnObjectText) {
  const JsonElement element =
      Element(R"({"tool":"a","ordinal":1,"\u0074ool":"b","arguments":{"tool":"inner"},"x":[1]})");
  // Names and values pair up by index, so the two arrays must have the same length and order.
  static constexpr std::string_view kNames[] = {"tool", "ordinal", "arguments", "absent"};
  std::optional<std::string_view> values[4];
  ASSERT_TRUE(MemberViews::FindMembersOfValue(element.text(), kNames, values));
  // Values come as raw JSON text, so a string keeps its quotes. The tool inside arguments is a
  // nested member and does not take part.
  EXPECT_EQ(values[0], R"("b")");
  EXPECT_EQ(values[1], "1");
  EXPECT_EQ(values[2], R"({"tool":"inner"})");
  EXPECT_EQ(values[3], std::nullopt);
  // The last slot gets a value beforehand to show that a call that returns false still clears the
  // slots, leaving nothing from an earlier call.
  values[3] = "stale";
  EXPECT_FALSE(MemberViews::FindMembersOfValue("[1]", kNames, values));
  for (const std::optional<std::string_view>& value : values) EXPECT_EQ(value, std::nullopt);
  // True means the text is an object, not that a name was found: an empty object gives true.
  EXPECT_TRUE(MemberViews::FindMembersOfValue("{}", kNames, values));
}

TEST(ElementAccessTest, WholeNumbersAndTruthValues) {
  struct Case {
    const char* text;
    std::optional<int64_t> whole;
  };
  // A number counts as whole by its value: 5.0 and -2.5e1 pass, 1.5 does not. The value must also
  // fit int64_t, so 9.3e18, though whole, lies above the maximum of about 9.22e18, while -2^63
  // still fits.
  const Case cases[] = {
      {"5", 5},
      {"-0", 0},
      {"5.0", 5},
      {"5e3", 5000},
      {"-2.5e1", -25},
      {"1.5", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},   // 2^63: past the range in any form
      {"9.3e18", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(WholeNumberOf(Element(c.text)), c.whole) << c.text;
  EXPECT_EQ(BoolOf(Element("true")), true);
  EXPECT_EQ(BoolOf(Element("false")), false);
  // A string spelling true is no truth value; there is no conversion between kinds.
  EXPECT_EQ(BoolOf(Element("\"true\"")), std::nullopt);
  EXPECT_EQ(BoolOf(JsonElement()), std::nullopt);
}

TEST(ElementAccessTest, ParseObjectTakesOnlyAnObjectInOnePass) {
  Result<JsonObject> object = ParseObject(R"({"a":1,"b":{"c":true},"a":2.50})");
  ASSERT_TRUE(object);
  // The two members named a count as one, which leaves a and b.
  ASSERT_EQ(object->size(), 2u);
  EXPECT_EQ(object->Find("a")->text(), "2.50") << "the last of repeated names, as written";
  EXPECT_EQ(BoolOf(*MemberOf(*object->Find("b"), "c")), true);
  // Well-formed values that are no objects fail with the same reason as broken text, so a caller
  // has one error to handle.
  for (const char* bad : {"[1]", "\"x\"", "", "{\"a\":1,}", "{} {}", "{\"a\":\"\\ud83d\"}"}) {
    Result<JsonObject> refused = ParseObject(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().Is(ErrorReason::kInvalid)) << bad;
  }
  // The object itself is one level. With kMaxDepth - 1 arrays inside, the limit is met exactly and
  // the text parses; the second text adds one more array and fails.
  const std::string deep = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  EXPECT_TRUE(ParseObject(R"({"a":)" + deep + "}"));
  EXPECT_FALSE(ParseObject(R"({"a":[)" + deep + "]}"));
}

TEST(ElementAccessTest, AnEditedObjectBecomesAnElementAgain) {
  std::optional<JsonObject> object = ObjectOf(Element(R"({"toolCall":{"toolCallId":"t1"},"n":1.50})"));
  ASSERT_TRUE(object);
  std::optional<JsonObject> call = ObjectOf(*object->Find("toolCall"));
  ASSERT_TRUE(call);
  call->Set("title", Element(R"("Edit \u00e9")"));
  // The call was taken out as a JsonObject of its own, so its edit has to be put back with Set.
  // Setting a name that exists keeps its place: toolCall stays ahead of n in the text below.
  object->Set("toolCall", *ElementOf(*call));
  const std::optional<JsonElement> element = ElementOf(*object);
  ASSERT_TRUE(element);
  // Untouched members keep their spelling, as 1.50 shows, while the escape in the new title is
  // written as the character itself.
  EXPECT_EQ(element->text(), R"({"toolCall":{"toolCallId":"t1","title":"Edit é"},"n":1.50})");
}

// Deep equality: what matches a vendor's reported tool input to the input
// of the prompt it settles.
TEST(ElementAccessTest, DeepEqualityComparesValuesNotSpellings) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Member order does not matter, array order does. Numbers are compared exactly: 1 and
  // 1.0000000000000000000001, or the two integers of 23 digits, would round to the same double and
  // yet must differ.
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {"[1,2]", "[2,1]", false},
      {"[1,[2,{}]]", "[1,[2,{}]]", true},
      {"[1]", "[1,1]", false},
      {"1", "1.0", true},
      {"1", "10e-1", true},
      {"100", "1e2", true},
      {"1.50", "1.5", true},
      {"0", "-0.0", true},
      {"-1", "1", false},
      {"1", "1.0000000000000000000001", false},
      {"12345678901234567890123", "12345678901234567890124", false},
      {R"("é")", R"("é")", true},
      {R"("a")", R"("A")", false},
      {R"("1")", "1", false},
      {"null", "null", true},
      {"true", "false", false},
      {"null", "false", false},
      {R"({"a":{"x":[1,"y"]}})", R"({"a":{"x":[1.0,"y"]}})", true},
  };
  // Each pair is compared both ways round, since a check that walks the members of one side alone
  // would take {"a":1} as equal to {"a":1,"b":2}.
  for (const Case& c : cases) {
    EXPECT_EQ(DeepEqual(Element(c.a), Element(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(DeepEqual(Element(c.b), Element(c.a)), c.equal) << c.b << " vs " << c.a;
  }
  // Two elements without a value are equal to each other, but having no value is not the same as
  // holding null.
  EXPECT_TRUE(DeepEqual(JsonElement(), JsonElement()));
  EXPECT_FALSE(DeepEqual(JsonElement(), Element("null")));
}

}  // namespace
}  // namespace drav::json
