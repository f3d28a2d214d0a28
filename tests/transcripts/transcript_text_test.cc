// The tolerant accessors and the projectors' text and value helpers.

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "transcripts/json_element_extensions.h"
#include "transcripts/transcript_text.h"

namespace drav {
namespace {

using X = JsonElementExtensions;

// The text is moved into the document, which is then moved out to the caller. The streamed
// `document.error()` is evaluated only when the check fails, so a good parse never reaches it.
JsonDocument Doc(std::string text) {
  auto document = JsonDocument::Parse(std::move(text));
  EXPECT_TRUE(document) << document.error().message;
  return std::move(*document);
}

TEST(JsonElementExtensionsTest, EachAccessorAnswersOnlyForItsKind) {
  const JsonDocument doc = Doc(
      R"({ "s" : "t\u00e9xt", "e":"", "five":5, "neg":-7, "big":9223372036854775807, "over":9223372036854775808,)"
      R"( "frac":1.0, "exp":1e3, "quoted":"42", "t":true, "f":false, "n":null, "o":{"k":1}, "a":[1, 2],)"
      R"( "a\"b":"escaped name", "dup":1, "dup":2 })");
  const JsonNode root = doc.Root();
  EXPECT_EQ(X::Str(root, "s"), "téxt");
  EXPECT_EQ(X::Str(root, "e"), "");
  EXPECT_EQ(X::Str(root, "five"), std::nullopt);
  // Names are compared after decoding: the lookup passes a bare quote where the document spells it
  // with a backslash.
  EXPECT_EQ(X::Str(root, "a\"b"), "escaped name");
  EXPECT_EQ(X::Str(root, "missing"), std::nullopt);

  EXPECT_EQ(X::Num(root, "five"), 5);
  EXPECT_EQ(X::Num(root, "neg"), -7);
  EXPECT_EQ(X::Num(root, "big"), INT64_MAX);
  // Nothing is converted or clamped: 1.0 and 1e3 are whole in value but not written as integers,
  // "42" is a string, and `over` does not fit an int64_t.
  for (std::string_view name : {"over", "frac", "exp", "quoted", "t", "n"}) {
    EXPECT_EQ(X::Num(root, name), std::nullopt) << name;
  }
  // Of two members with the same name the later one answers, so 2 and not 1.
  EXPECT_EQ(X::Num(root, "dup"), 2);

  EXPECT_EQ(X::Bool(root, "t"), true);
  EXPECT_EQ(X::Bool(root, "f"), false);
  EXPECT_EQ(X::Bool(root, "n"), std::nullopt);

  ASSERT_TRUE(X::Obj(root, "o"));
  EXPECT_EQ(X::Num(*X::Obj(root, "o"), "k"), 1);
  EXPECT_EQ(X::Obj(root, "a"), std::nullopt);
  ASSERT_TRUE(X::Arr(root, "a"));
  EXPECT_EQ(X::Arr(root, "a")->source(), "[1, 2]");
  EXPECT_EQ(X::Arr(root, "o"), std::nullopt);

  // A member holding null is present and yields a kNull node, while a missing name yields none.
  // `Num` and `Bool` above answer none for that same null.
  ASSERT_TRUE(X::Prop(root, "n"));
  EXPECT_EQ(X::Prop(root, "n")->kind(), JsonNode::Kind::kNull);
  EXPECT_EQ(X::Prop(root, "missing"), std::nullopt);

  // Not an object: none for every name.
  const JsonNode array = *X::Arr(root, "a");
  EXPECT_EQ(X::Str(array, "s"), std::nullopt);
  EXPECT_EQ(X::Prop(JsonNode(), "s"), std::nullopt);
  EXPECT_EQ(X::Num(array.Items()[0], "x"), std::nullopt);
}

TEST(JsonElementExtensionsTest, NodesStayValidWhenTheDocumentMoves) {
  JsonDocument doc = Doc(R"({"k":"v"})");
  const JsonNode root = doc.Root();
  // `root` was taken before the move. A text of nine characters usually sits inside the
  // std::string object itself, where a move changes its address, so a node pointing into the
  // moved-from object would show up here.
  JsonDocument moved = std::move(doc);
  EXPECT_EQ(X::Str(root, "k"), "v");
  // The parser is strict: a trailing comma fails, and so does text after a complete root value.
  EXPECT_FALSE(JsonDocument::Parse("{\"a\":1,}"));
  EXPECT_FALSE(JsonDocument::Parse("{} x"));
}

TEST(JsonElementExtensionsTest, DocumentsReadWhileOthersLiveKeepTheirOwnNodes) {
  // A line's document, values of it read as documents of their own, some
  // dropped before others and more read after: each document's nodes stay
  // its own, however the thread's dropped tapes are handed on.
  const JsonDocument line = Doc(R"({"args":"{\"cmd\":\"ls\"}","more":"[1,2]","k":"line"})");
  const JsonNode root = line.Root();
  std::vector<JsonDocument> inner;
  for (int round = 0; round < 3; ++round) {
    // The decoded value is itself JSON: `args` becomes {"cmd":"ls"} and `more` becomes [1,2].
    const std::string args = *X::Str(root, "args");
    const std::string more = *X::Str(root, "more");
    inner.push_back(Doc(args));
    {
      // The view reads `more` in place, and the inner block ends its life before `more` is parsed
      // again below, so a document is dropped between two reads in each round.
      auto dropped = JsonDocument::View(more);
      ASSERT_TRUE(dropped);
      EXPECT_EQ(dropped->Root().Items().size(), 2u);
    }
    inner.push_back(Doc(more));
    // Even slots hold the `args` documents and odd slots the `more` ones. Writing the bound as `i
    // + 1 < size` keeps the unsigned arithmetic from wrapping.
    for (size_t i = 0; i + 1 < inner.size(); i += 2) {
      EXPECT_EQ(X::Str(inner[i].Root(), "cmd"), "ls");
      EXPECT_EQ(inner[i + 1].Root().Items()[1].source(), "2");
    }
    // Erasing a whole pair keeps the even and odd slots in step. The surviving pair is moved down
    // to the front, so round 2 also reads documents that have changed place.
    if (round == 1) inner.erase(inner.begin(), inner.begin() + 2);  // earlier ones go first
    EXPECT_EQ(X::Str(root, "k"), "line");
  }
}

TEST(JsonElementExtensionsTest, MembersAreFoundByTheirWholeName) {
  const JsonDocument doc = Doc(R"({"":0,"a":1,"ab":2,"ba":3,"abc":4,"a\u0062":5,"b":6})");
  const JsonNode root = doc.Root();
  // The misses are near ones: `bb` is as long as `ab` and `ba`, `abcd` extends `abc`, and `A`
  // differs from `a` only in case. The empty name is a real member.
  const std::vector<std::pair<std::string_view, std::optional<int64_t>>> cases = {
      {"", 0}, {"a", 1}, {"ab", 5}, {"ba", 3}, {"abc", 4}, {"b", 6}, {"bb", std::nullopt}, {"abcd", std::nullopt},
      {"A", std::nullopt},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(X::Num(root, name), number) << name;
}

TEST(JsonElementExtensionsTest, NestedValuesKeepTheirSourceAndOrder) {
  const JsonDocument doc = Doc(
      "{ \"list\" : [ {\"x\\u0041\":1, \"y\": [ [], {} ] } , \"s\\n\", 2.50 , [ [ 3 ] ] ],\n"
      "  \"o\": { \"k\" : { \"deep\" : \"v\" } , \"k\":null }, \"last\" : true }");
  const JsonNode root = doc.Root();
  const std::vector<JsonNode> items = X::Arr(root, "list")->Items();
  ASSERT_EQ(items.size(), 4u);
  // A value's source is its exact slice of the text, with escapes and inner spaces kept and the
  // spaces around it left out.
  EXPECT_EQ(items[0].source(), R"({"x\u0041":1, "y": [ [], {} ] })");
  EXPECT_EQ(X::Num(items[0], "xA"), 1);
  EXPECT_EQ(X::Arr(items[0], "y")->Items().size(), 2u);
  EXPECT_EQ(X::Arr(items[0], "y")->Items()[1].source(), "{}");
  EXPECT_EQ(items[1].StringValue(), "s\n");
  EXPECT_EQ(items[2].source(), "2.50");
  EXPECT_EQ(items[3].Items()[0].Items()[0].source(), "3");

  // The member list keeps both `k` entries in document order, unlike a lookup by name, which
  // settles on one.
  const auto members = X::Obj(root, "o")->Members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "k");
  EXPECT_EQ(members[0].second.source(), R"({ "deep" : "v" })");
  EXPECT_EQ(members[1].second.kind(), JsonNode::Kind::kNull);
  // The later duplicate wins; the earlier one's inside is still reachable
  // through the members.
  EXPECT_EQ(X::Obj(root, "o").value().source(), R"({ "k" : { "deep" : "v" } , "k":null })");
  EXPECT_EQ(X::Prop(*X::Obj(root, "o"), "k")->kind(), JsonNode::Kind::kNull);
  EXPECT_EQ(X::Str(members[0].second, "deep"), "v");
  EXPECT_EQ(X::Bool(root, "last"), true);

  // A root that is not an object, and the caller's own text viewed.
  const std::string text = R"( [ "a" , {"b":"c"} ] )";
  // A view borrows the caller's text, so `text` has to outlive it.
  auto view = JsonDocument::View(text);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Root().source(), R"([ "a" , {"b":"c"} ])");
  EXPECT_EQ(X::Str(view->Root().Items()[1], "b"), "c");
  // Asking an array for its members gives an empty list, not an error.
  EXPECT_TRUE(view->Root().Members().empty());
}

// Every value of `node` walked in place and through the lists: the same
// children in the same order, and every string's view its copy's text.
void ExpectViewsMatchCopies(const JsonNode& node) {
  if (node.kind() == JsonNode::Kind::kString) {
    // A failed ASSERT returns from this call only, so the walk goes on with the caller's next
    // value.
    ASSERT_TRUE(node.StringView());
    EXPECT_EQ(std::string(*node.StringView()), node.StringValue()) << node.source();
  }
  EXPECT_EQ(node.StringView().has_value(), node.kind() == JsonNode::Kind::kString) << node.source();
  const std::vector<JsonNode> items = node.Items();
  size_t i = 0;
  for (const JsonNode item : node.ItemViews()) {
    // Stops before `items[i]` would run past the end when the in-place walk yields more children
    // than the list. The count check after the loop catches the opposite case, a walk that ends
    // early.
    ASSERT_LT(i, items.size()) << node.source();
    EXPECT_EQ(item.source(), items[i++].source());
    ExpectViewsMatchCopies(item);
  }
  EXPECT_EQ(i, items.size()) << node.source();
  const auto members = node.Members();
  i = 0;
  for (const auto [name, value] : node.MemberViews()) {
    ASSERT_LT(i, members.size()) << node.source();
    EXPECT_EQ(name, members[i].first);
    EXPECT_EQ(value.source(), members[i++].second.source());
    ExpectViewsMatchCopies(value);
  }
  EXPECT_EQ(i, members.size()) << node.source();
}

TEST(JsonElementExtensionsTest, ViewsWalkTheSameValuesAsTheCopies) {
  // Escaped strings before, among and after plain ones, in names and values
  // at every depth; each line read while the one before is still alive and
  // after it is gone, so that the thread's kept tapes are read again.
  const std::vector<std::string> lines = {
      R"({"a":"plain","b":"t\u00e9xt\n","c\"d":["x","y\\z",{"e\u0041":"\"q\"","f":[]},"last\t"],"g":{},"h":""})",
      R"(["\ud83d\ude00", "", "no escapes", {"k":"v\/w","k":"later\r"}, [[["deep\\"]]], 1, true, null])",
      R"({"only":"plain","n":5})",
      R"("a lone \u00e9 string")",
  };
  std::optional<JsonDocument> previous;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& line : lines) {
      JsonDocument doc = Doc(line);
      ExpectViewsMatchCopies(doc.Root());
      // The new line is parsed before the earlier document is replaced, so in round 0 two
      // documents are alive at once. Round 1 drops each document at the end of its pass and leaves
      // `previous` holding the last line.
      if (round == 0) previous = std::move(doc);
    }
  }
  ASSERT_TRUE(previous);
  ExpectViewsMatchCopies(previous->Root());
  const JsonDocument first = Doc(lines[0]);
  EXPECT_EQ(X::StrView(first.Root(), "b"), "t\u00e9xt\n");
  // The name matches once decoded, but its value is an array, so the string accessor gives none.
  EXPECT_EQ(X::StrView(first.Root(), "c\"d"), std::nullopt);
  EXPECT_EQ(X::StrView(first.Root(), "missing"), std::nullopt);
  EXPECT_TRUE(JsonNode().ItemViews().empty());
  EXPECT_TRUE(JsonNode().MemberViews().empty());
}

TEST(TranscriptTextTest, JoinTextBlocksJoinsTheCountedTextsWithLineFeeds) {
  struct Case {
    std::string blocks;
    std::string expected;
  };
  // A block counts only if it is an object whose type matches with case and whose text is a
  // string. In the third case all four elements fail this and the result is empty. An empty text
  // adds no line feed, hence "b" and not a line feed followed by "b".
  const std::vector<Case> cases = {
      {R"([{"type":"text","text":"a"},{"type":"image","text":"no"},{"type":"text","text":"b"}])", "a\nb"},
      {R"([{"type":"text","text":""},{"type":"text","text":"b"}])", "b"},
      {R"([{"type":"Text","text":"case"},{"type":"text","text":5},"text",{"type":"text"}])", ""},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    const JsonDocument doc = Doc(c.blocks);
    EXPECT_EQ(TranscriptText::JoinTextBlocks(doc.Root(), "text", "text"), c.expected) << c.blocks;
  }
  // The type to look for is the caller's choice, so the same joining serves blocks marked
  // `input_text`.
  const JsonDocument codex = Doc(R"([{"type":"input_text","text":"x"},{"type":"input_text","text":"y"}])");
  EXPECT_EQ(TranscriptText::JoinTextBlocks(codex.Root(), "input_text", "text"), "x\ny");
}

TEST(TranscriptTextTest, StructsFollowProtobufsJsonParser) {
  const JsonDocument doc = Doc(R"({"input":[1, 2], "o":{"n":1.50,"s":"x","z":null}})");
  // Wrapping a node can fail and has to be checked, whereas wrapping plain text, as at the end of
  // this test, gives the struct directly.
  auto wrapped = TranscriptText::Wrap("input", *X::Prop(doc.Root(), "input"));
  ASSERT_TRUE(wrapped);
  const auto& list = wrapped->fields().at("input").list_value();
  ASSERT_EQ(list.values_size(), 2);
  EXPECT_EQ(list.values(1).number_value(), 2);

  auto object = TranscriptText::StructOf(*X::Obj(doc.Root(), "o"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->fields().at("n").number_value(), 1.5);
  // A null member stays in the struct as an explicit null value instead of being dropped.
  EXPECT_EQ(object->fields().at("z").kind_case(), google::protobuf::Value::kNullValue);
  // A struct needs named fields, so an array is refused.
  EXPECT_FALSE(TranscriptText::StructOf(*X::Prop(doc.Root(), "input")));

  auto text = TranscriptText::Wrap("command", "ls -la");
  EXPECT_EQ(text.fields().at("command").string_value(), "ls -la");
}

TEST(TranscriptTextTest, ToolCommandTextReadsTheShellCommandLine) {
  struct Case {
    std::optional<std::string> arguments;
    std::optional<std::string> expected;
  };
  // A three-part array of shell, -c or -lc, and script gives the script alone; `git` is no shell
  // and a fourth part breaks the pattern, so those are joined with spaces. Parts that are not
  // strings are left out. `cmd` goes before `CommandLine`, and that before `command`, even when
  // `cmd` is empty. An empty array gives an empty text, while unreadable or absent arguments give
  // none.
  const std::vector<Case> cases = {
      {R"({"command":["bash","-lc","ls -la"]})", "ls -la"},
      {R"({"command":["/bin/zsh","-c","echo hi"]})", "echo hi"},
      {R"({"command":["git","-c","status"]})", "git -c status"},
      {R"({"command":["bash","-c","x","y"]})", "bash -c x y"},
      {R"({"command":["ls",7,"-l"]})", "ls -l"},
      {R"({"command":[]})", ""},
      {R"({"cmd":"first","command":"second"})", "first"},
      {R"({"cmd":"","CommandLine":"x"})", ""},
      {R"({"CommandLine":"dir","command":"x"})", "dir"},
      {R"({"Cmd":"x","commandLine":"y"})", std::nullopt},
      {R"({"command":5})", std::nullopt},
      {R"(["ls"])", std::nullopt},
      {"{not json", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Kept optional so that absent arguments stay distinct from empty ones. The view borrows the
    // string in `c`, which outlives the call.
    std::optional<std::string_view> arguments;
    if (c.arguments) arguments = *c.arguments;
    EXPECT_EQ(ToolCommandText::From(arguments), c.expected) << c.arguments.value_or("(absent)");
  }
}

TEST(TranscriptTextTest, AcpToolKindKeepsOnlyTheTenKindsWithCase) {
  EXPECT_EQ(AcpToolKind::Normalize("switch_mode"), "switch_mode");
  EXPECT_EQ(AcpToolKind::Normalize("execute"), "execute");
  // Matching is exact: `Read` falls to "other" just as an unknown name does, while blank or absent
  // input gives none.
  EXPECT_EQ(AcpToolKind::Normalize("Read"), "other");
  EXPECT_EQ(AcpToolKind::Normalize("bash"), "other");
  EXPECT_EQ(AcpToolKind::Normalize("   "), std::nullopt);
  EXPECT_EQ(AcpToolKind::Normalize(std::nullopt), std::nullopt);
}

// Pins the machine's zone for the zone-less case and restores it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    // A variable that was unset is removed again rather than set to an empty text, which is a
    // different state. The second tzset makes the C library take up the restored zone.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TranscriptTextTest, TranscriptTimeResolvesOrFallsBack) {
  // Differs from every readable time below, so an unwanted fallback cannot pass unnoticed.
  const json::DateTimeOffset fallback = *json::DateTimeOffset::Parse("2020-01-01T00:00:00Z");
  auto [text, time] = TranscriptTime::Resolve("2025-01-02T03:04:05.678Z", fallback);
  EXPECT_EQ(text, "2025-01-02T03:04:05.678Z");
  EXPECT_EQ(time.offset_minutes, 0);
  EXPECT_EQ(time, *json::DateTimeOffset::Parse("2025-01-02T03:04:05.678+00:00"));

  auto [offset_text, offset_time] = TranscriptTime::Resolve("2025-01-02T03:04:05+05:30", fallback);
  // 5 hours and 30 minutes are 5 * 60 + 30 = 330 minutes.
  EXPECT_EQ(offset_time.offset_minutes, 330);

  auto [absent_text, absent_time] = TranscriptTime::Resolve(std::nullopt, fallback);
  EXPECT_EQ(absent_text, std::nullopt);
  EXPECT_EQ(absent_time, fallback);
  // An unreadable time keeps its text as given, and only the resolved time falls back.
  auto [bad_text, bad_time] = TranscriptTime::Resolve("yesterday", fallback);
  EXPECT_EQ(bad_text, "yesterday");
  EXPECT_EQ(bad_time, fallback);

  {
    // Berlin keeps summer time in July, two hours ahead of UTC, hence the 120 minutes expected.
    // The block ends the override before the test returns.
    ScopedTimeZone zone("Europe/Berlin");
    auto [local_text, local_time] = TranscriptTime::Resolve("2025-07-01T12:00:00", fallback);
    EXPECT_EQ(local_time.offset_minutes, 120);
    EXPECT_EQ(local_time, *json::DateTimeOffset::Parse("2025-07-01T12:00:00+02:00"));
  }
}

}  // namespace
}  // namespace drav
