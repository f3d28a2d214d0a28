// Raw elements keep a value as compact JSON with the minimal escaping. Input
// already in that form is taken as one slice; anything else (white space,
// other escapes) is rebuilt token by token. Both must give the same text,
// and the same failure, wherever the value and its escapes fall.

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/element_access.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace drav::json_test {
namespace {

namespace json = drav::json;

// The minimal escaping, a byte at a time.
void AppendRawElementReference(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04X}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// The canonical text built from the tokens alone, or the reader's failure.
std::string RawElementReference(std::string_view input, const json::Options& options) {
  json::Reader reader(input, options);
  std::string text;
  bool need_comma = false;
  int depth = 0;
  while (reader.Read()) {
    switch (reader.token()) {
      case json::Token::kBeginObject:
      case json::Token::kBeginArray:
        if (need_comma) text.push_back(',');
        text.push_back(reader.token() == json::Token::kBeginObject ? '{' : '[');
        need_comma = false;
        ++depth;
        break;
      case json::Token::kEndObject:
      case json::Token::kEndArray:
        text.push_back(reader.token() == json::Token::kEndObject ? '}' : ']');
        need_comma = true;
        --depth;
        break;
      case json::Token::kPropertyName:
        if (need_comma) text.push_back(',');
        AppendRawElementReference(text, reader.Text());
        text.push_back(':');
        need_comma = false;
        break;
      default:
        if (need_comma) text.push_back(',');
        if (reader.token() == json::Token::kString) {
          AppendRawElementReference(text, reader.Text());
        } else if (reader.token() == json::Token::kNumber) {
          text.append(reader.number_text());
        } else {
          text.append(reader.token() == json::Token::kTrue ? "true" : reader.token() == json::Token::kFalse ? "false" : "null");
        }
        need_comma = true;
        break;
    }
    if (depth == 0 && reader.token() != json::Token::kPropertyName) {
      if (reader.Finish()) return text;
      break;
    }
  }
  return "failed: " + reader.TakeError().message;
}

std::string ParsedElement(std::string_view input, const json::Options& options) {
  auto element = json::ParseElement(input, options);
  return element ? std::string(element->text()) : "failed: " + element.error().message;
}

TEST(JsonRawElementTest, CanonicalInputIsKeptAndTheRestRewritten) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // Already canonical: the same bytes.
      {R"({"a":[1,-2.50e+3,true,false,null,{}],"b\"\\":"x\u001F\"y","c":{"d":[[],[{}]]}})",
       R"({"a":[1,-2.50e+3,true,false,null,{}],"b\"\\":"x\u001F\"y","c":{"d":[[],[{}]]}})"},
      // White space between any two tokens, and before a colon.
      {" {\n\t\"a\" : [ 1 , 2 ] ,\r\"b\":{ } , \"c\" :\"s\" } ", R"({"a":[1,2],"b":{},"c":"s"})"},
      // Escapes that the minimal form writes otherwise, in names and values.
      {R"({"\u0061\n":"\/\b\f\n\r\t","e":"\u00e9\u2014\ud83d\ude00","q":"\u0022\u005C\u001f\u0041"})",
       "{\"a\\u000A\":\"/\\u0008\\u000C\\u000A\\u000D\\u0009\",\"e\":\"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\","
       "\"q\":\"\\\"\\\\\\u001FA\"}"},
      // A rewritten token between canonical ones, and after the last one.
      {R"([{"a":"x"},"\n",{"b":[1,2]},3,"\t"])", R"([{"a":"x"},"\u000A",{"b":[1,2]},3,"\u0009"])"},
      {"[1, 2,3 ]", "[1,2,3]"},
      {R"("\u0000")", R"("\u0000")"},
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsedElement(c.input, json::ContextOptions()), c.expected) << c.input;
    EXPECT_EQ(RawElementReference(c.input, json::ContextOptions()), c.expected) << c.input;
  }
  // A lone surrogate, read as the replacement character on the hub only.
  EXPECT_EQ(ParsedElement(R"(["\ud800"])", json::HubOptions()), "[\"\xEF\xBF\xBD\"]");
  EXPECT_EQ(ParsedElement(R"(["\ud800"])", json::ContextOptions()).rfind("failed: A high surrogate", 0), 0u);
}

// Random values, with random white space and escapes of every kind, behind
// a prefix of every length so that each escape falls at each place of the
// reader's blocks; cut short at every length as well.
TEST(JsonRawElementTest, AgreesWithTheTokenByTokenFormOnRandomValues) {
  std::mt19937 random(32);
  const std::string pieces[] = {"a", "plain text ", "\\\"", "\\\\", "\\n", "\\/", "\\u001F", "\\u001f",
                                "\\u0041", "\\u00e9", "\\u2014", "\\ud83d\\ude00", "\xC3\xA9", "0123456789abcdef"};
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  auto space = [&] { return pick(4) == 0 ? std::string(pick(3) + 1, " \n\t\r"[pick(4)]) : std::string(); };
  auto string = [&] {
    std::string s = "\"";
    for (int n = pick(8); n > 0; --n) s += pieces[pick(static_cast<int>(std::size(pieces)))];
    return s + "\"";
  };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (depth > 3 ? pick(4) : pick(6)) {
      case 0: return string();
      case 1: return std::vector<std::string>{"0", "-12.5e+3", "true", "false", "null"}[pick(5)];
      case 2: return string();
      case 3: return std::to_string(pick(1000));
      case 4: {
        std::string s = "[" + space();
        for (int n = pick(4); n > 0; --n) s += value(depth + 1) + space() + (n > 1 ? "," + space() : "");
        return s + "]";
      }
      default: {
        std::string s = "{" + space();
        for (int n = pick(4); n > 0; --n) {
          s += string() + space() + ":" + space() + value(depth + 1) + space() + (n > 1 ? "," + space() : "");
        }
        return s + "}";
      }
    }
  };
  for (int round = 0; round < 400; ++round) {
    const std::string element = value(0);
    const std::string padding(static_cast<size_t>(round % 20), 'p');
    const std::string input = "[\"" + padding + "\"," + space() + element + space() + "]";
    for (const json::Options& options : {json::ContextOptions(), json::HubOptions()}) {
      ASSERT_EQ(ParsedElement(input, options), RawElementReference(input, options)) << input;
      ASSERT_EQ(ParsedElement(element, options), RawElementReference(element, options)) << element;
      if (round % 10 == 0) {
        for (size_t length = 0; length < input.size(); ++length) {
          const std::string_view cut = std::string_view(input).substr(0, length);
          ASSERT_EQ(ParsedElement(cut, options), RawElementReference(cut, options)) << cut;
        }
      }
    }
  }
}

// Strings long enough for every path of the string reader, made of pieces
// that include faults (lone surrogates, bad escapes, raw controls, broken
// UTF-8): a raw element only validates its strings and copies them from
// the input, and must give what unescaping each string and escaping it
// again gives, or fail with the same message.
TEST(JsonRawElementTest, StringsCopiedFromTheInputMatchTheUnescapedReading) {
  std::mt19937 random(66);
  const std::string pieces[] = {"plain text ", "0123456789abcdef", "\\\"", "\\\\", "\\n", "\\/", "\\b",
                                "\\u001F", "\\u001f", "\\u0041", "\\u00e9", "\\u2014", "\\ud83d\\ude00",
                                "\xC3\xA9", "\xE2\x80\x94", "\\ud800", "\\udc00x", "\\x", "\\u12G4", "\x01",
                                "\xC3", "\x80", "\x7F"};
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  // Sound pieces, and now and then one piece of any kind among them, so
  // that a fault falls anywhere in a long text.
  auto string = [&] {
    const int length = pick(120);
    const int odd = pick(6) == 0 ? pick(length + 1) : -1;
    std::string s = "\"";
    for (int n = 0; n <= length; ++n) {
      if (n == odd) s += pieces[pick(static_cast<int>(std::size(pieces)))];
      if (n < length) s += pieces[pick(15)];
    }
    return s + "\"";
  };
  for (int round = 0; round < 600; ++round) {
    const std::string input =
        "{" + string() + ":[" + string() + "," + string() + "]," + string() + ":" + string() + "}";
    for (const json::Options& options : {json::ContextOptions(), json::HubOptions()}) {
      ASSERT_EQ(ParsedElement(input, options), RawElementReference(input, options)) << input;
    }
  }
}

// Every token of a reading, with its text: the checked reading of an
// element must give what the exact reading of its text gives.
std::string Tokens(json::Reader& reader) {
  std::string tokens;
  while (reader.Read()) {
    tokens += std::to_string(static_cast<int>(reader.token())) + " ";
    if (reader.token() == json::Token::kString && tokens.size() % 3 == 0) {
      // Taken without a look first, now and then.
      std::string taken;
      reader.TakeTextTo(taken);
      tokens += taken;
    } else if (reader.token() == json::Token::kString || reader.token() == json::Token::kPropertyName) {
      tokens += std::string(reader.Text());
    } else if (reader.token() == json::Token::kNumber) {
      tokens += std::string(reader.number_text());
    }
    tokens += "\n";
    if (reader.depth() == 0 && reader.token() != json::Token::kPropertyName &&
        reader.token() != json::Token::kBeginObject && reader.token() != json::Token::kBeginArray) {
      break;
    }
  }
  return reader.Finish() ? tokens : tokens + "failed: " + reader.TakeError().message;
}

// A JSON string of random pieces, every escape among them; now and then
// long enough to span many blocks and windows.
class RandomStrings {
 public:
  explicit RandomStrings(unsigned seed) : random_(seed) {}
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::string operator()() {
    static const std::string kPieces[] = {
        "plain text ", "0123456789abcdef", "\\\"", "\\\\", "\\\\\\\"", "\\n", "\\/", "\\b",
        "\\f", "\\r", "\\t", "\\u001F", "\\u001f", "\\u0041", "\\u00e9", "\\u2014", "\\ud83d\\ude00",
        "\xC3\xA9", "\xE2\x80\x94", "\\u0000", "\\\\n"};
    std::string s = "\"";
    for (int n = Pick(3) == 0 ? Pick(400) : Pick(12); n > 0; --n) s += kPieces[Pick(static_cast<int>(std::size(kPieces)))];
    return s + "\"";
  }

 private:
  std::mt19937 random_;
};

// Long strings of every escape at every place of the blocks and windows:
// the content of each string unescaped in one pass (to two outputs) gives
// the reader's own text; and elements, canonical or written with either
// escaping, read as checked input give the tokens, texts, members and
// copies that reading their text as any input gives.
TEST(JsonRawElementTest, CheckedReadingsMatchTheExactReading) {
  RandomStrings string(67);
  for (int round = 0; round < 600; ++round) {
    const std::string input = "{" + string() + ":[" + string() + "," + std::to_string(round) + "," + string() +
                              ",{}]," + string() + ":" + string() + ",\"n\":" + string() + "}";
    json::Reader exact(input, json::ContextOptions());
    while (exact.Read()) {
      if (exact.token() == json::Token::kEndObject && exact.depth() == 0) break;
      if (exact.token() != json::Token::kString) continue;
      std::string out = "kept ";
      std::string also;
      json::AppendUnescaped(out, exact.EscapedText(), &also);
      ASSERT_EQ(out, "kept " + std::string(exact.Text())) << exact.EscapedText();
      ASSERT_EQ(also, exact.Text()) << exact.EscapedText();
    }
    ASSERT_TRUE(exact.Finish()) << input;

    Result<json::JsonElement> canonical = json::ParseElement(input);
    ASSERT_TRUE(canonical) << input;
    std::vector<json::JsonElement> elements{*canonical};
    for (const json::Options& options : {json::ContextOptions(), json::HubOptions()}) {
      json::Writer writer(options);
      writer.Element(*canonical);
      elements.push_back(
          json::JsonElement::FromWrittenText(std::string(writer.text()), options.escaping, writer.deepest()));
    }
    for (const json::JsonElement& element : elements) {
      json::Reader checked(element);
      json::Reader plain(element.text(), json::ContextOptions());
      ASSERT_EQ(Tokens(checked), Tokens(plain)) << element.text();
      // Members copied as raw elements (ObjectOf reads checked input).
      json::JsonObject reference;
      json::Reader whole(element.text(), json::ContextOptions());
      ASSERT_TRUE(whole.Read());
      while (whole.Read() && whole.token() == json::Token::kPropertyName) {
        const std::string name(whole.Text());
        json::JsonElement value;
        ASSERT_TRUE(whole.Read() && ReadElement(whole, value));
        reference.Set(name, std::move(value));
      }
      ASSERT_EQ(json::ObjectOf(element), reference) << element.text();
      const json::JsonElement* n = reference.Find("n");
      ASSERT_NE(n, nullptr);
      json::Reader n_reader(n->text(), json::ContextOptions());
      ASSERT_TRUE(n_reader.Read());
      ASSERT_EQ(json::StringOf(*n), std::string(n_reader.Text()));
    }
  }
}

// A member's text taken while an object is copied: the copy is the one
// made without it, and the text is what the exact reader gives for the last
// member of that name in the object itself, none when that is not a string;
// input canonical or not (white space, escapes rewritten), the member before
// or after others, repeated, nested deeper, or of another kind.
TEST(JsonRawElementTest, AMembersTextTakenWithTheCopyIsItsExactReading) {
  RandomStrings string(91);
  const std::string others[] = {"1", "null", "{\"d\":\"inner\"}", "[\"d\",2]", "true"};
  for (int round = 0; round < 600; ++round) {
    const bool spaced = string.Pick(3) == 0;
    const std::string colon = spaced ? " : " : ":";
    std::string input = spaced ? "{ " : "{";
    for (int n = string.Pick(5), i = 0; i < n; ++i) {
      if (i > 0) input += spaced ? " , " : ",";
      const int which = string.Pick(4);
      const std::string name = which == 0 ? "\"x\"" : which == 1 ? "\"\\u0064\"" : "\"d\"";
      input += name + colon + (string.Pick(4) == 0 ? others[string.Pick(static_cast<int>(std::size(others)))] : string());
    }
    input += spaced ? " }" : "}";
    const Result<json::JsonElement> canonical = json::ParseElement(input);
    ASSERT_TRUE(canonical) << input;
    for (const std::string& source : {input, std::string(canonical->text())}) {
      json::Reader plain(source, json::ContextOptions());
      json::JsonElement expected;
      ASSERT_TRUE(plain.Read() && ReadElement(plain, expected)) << source;
      json::Reader taking(source, json::ContextOptions());
      json::JsonElement copy;
      std::optional<std::string> text = "left over";
      ASSERT_TRUE(taking.Read() && ReadElement(taking, copy, "d", text)) << source;
      ASSERT_EQ(copy.text(), expected.text()) << source;
      ASSERT_TRUE(taking.Finish());

      std::optional<std::string> reference;
      json::Reader exact(source, json::ContextOptions());
      ASSERT_TRUE(exact.Read());
      while (exact.Read() && exact.token() == json::Token::kPropertyName) {
        const bool named = exact.Text() == "d";
        ASSERT_TRUE(exact.Read());
        if (named) reference = exact.token() == json::Token::kString ? std::optional(std::string(exact.Text())) : std::nullopt;
        ASSERT_TRUE(exact.Skip());
      }
      ASSERT_EQ(text, reference) << source;
    }
  }
  // Values that are not objects have no members.
  for (const std::string_view value : {"[\"d\",\"x\"]", "\"d\"", "7"}) {
    json::Reader reader(value, json::ContextOptions());
    json::JsonElement copy;
    std::optional<std::string> text = "left over";
    ASSERT_TRUE(reader.Read() && ReadElement(reader, copy, "d", text));
    EXPECT_EQ(copy.text(), value);
    EXPECT_EQ(text, std::nullopt) << value;
  }
}

// Content that no reader let through (a broken escape) still ends: its
// backslash is kept as it stands.
TEST(JsonRawElementTest, UnescapingKeepsTheBackslashOfABrokenEscape) {
  const std::string long_text(200, 'x');
  for (const std::string& prefix : {std::string(), long_text}) {
    std::string out;
    json::AppendUnescaped(out, prefix + "a\\x\\n" + long_text + "\\u12G4\\", nullptr);
    EXPECT_EQ(out, prefix + "a\\x\n" + long_text + "\\u12G4\\");
  }
}

// Escapes far apart and close together, at every distance around the
// window the dense loop takes, undo to the same text both ways in.
TEST(JsonRawElementTest, EscapesAnyDistanceApartUnescapeToTheirText) {
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"\\n", "\n"}, {"\\\"", "\""}, {"\\\\", "\\"}, {"\\u00e9", "\u00e9"}, {"\\ud83d\\ude00", "\U0001F600"},
      {"\\/", "/"},  {"\\x", "\\x"}};
  for (const size_t gap : {0, 1, 15, 16, 63, 64, 65, 130}) {
    for (size_t first = 0; first < escapes.size(); ++first) {
      std::string content;
      std::string text;
      for (size_t i = 0; i < 5; ++i) {
        const auto& [escaped, unescaped] = escapes[(first + i) % escapes.size()];
        content += std::string(gap, 'a') + escaped;
        text += std::string(gap, 'a') + unescaped;
      }
      content += "z";
      text += "z";
      SCOPED_TRACE(::testing::Message() << gap << " " << first);
      std::string out = "=";
      std::string also = "+";
      json::AppendUnescaped(out, content, &also);
      EXPECT_EQ(out, "=" + text);
      EXPECT_EQ(also, "+" + text);
      // A broken escape stands only outside validated text.
      if (content.find("\\x") != std::string::npos) continue;
      auto element = json::ParseElement("\"" + content + "\"");
      ASSERT_TRUE(element) << content;
      EXPECT_EQ(json::StringOf(*element), text);
    }
  }
}

// Strings of every length around the two blocks a plain ASCII string is
// taken from in place, with a byte that needs the full read at each place:
// names and values read as the full read reads them, and faults fail.
TEST(JsonRawElementTest, ShortStringsReadAsTheFullReadReadsThem) {
  struct Insert {
    std::string raw;
    std::optional<std::string> text;  // none: the string is malformed
  };
  const std::vector<Insert> inserts = {{"", ""},
                                       {"\\t", "\t"},
                                       {"\xC3\xA9", "\xC3\xA9"},
                                       {"\x01", std::nullopt},
                                       {"\xFF", std::nullopt},
                                       {"\xE2\x82", std::nullopt}};
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      for (const Insert& insert : inserts) {
        const std::string plain(length, 'k');
        const std::string raw = plain.substr(0, at) + insert.raw + plain.substr(at);
        SCOPED_TRACE(::testing::Message() << length << " at " << at << " " << ::testing::PrintToString(insert.raw));
        // The string as a name and as a value, with input after it either way.
        const std::string document = "{\"" + raw + "\":\"" + raw + "\",\"n\":1}";
        json::Reader reader(document, json::ContextOptions());
        const bool read = reader.Read() && reader.Read();
        if (!insert.text) {
          EXPECT_FALSE(read);
          EXPECT_FALSE(json::ParseElement(document));
          continue;
        }
        const std::string text = plain.substr(0, at) + *insert.text + plain.substr(at);
        ASSERT_TRUE(read);
        EXPECT_EQ(reader.token(), json::Token::kPropertyName);
        EXPECT_EQ(reader.Text(), text);
        ASSERT_TRUE(reader.Read());
        EXPECT_EQ(reader.token(), json::Token::kString);
        EXPECT_EQ(reader.Text(), text);
        auto element = json::ParseElement(document);
        ASSERT_TRUE(element);
        EXPECT_EQ(json::StringMemberOf(*element, text), text);
      }
    }
  }
}

}  // namespace
}  // namespace drav::json_test
