#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace drav::json_test {
namespace {

namespace json = drav::json;

TEST(JsonValuesTest, SnakeCaseLowerNamingPolicy) {
  const std::pair<const char*, const char*> cases[] = {
      {"HighestAcceptedSeq", "highest_accepted_seq"},
      {"IdleForMs", "idle_for_ms"},
      {"CostUsd", "cost_usd"},
      {"PrNumber", "pr_number"},
      {"AcpPresets", "acp_presets"},
      {"Base64Data", "base64_data"},
      {"NextLineNumber", "next_line_number"},
      {"ACPPresets", "acp_presets"},
      {"XMLReader", "xml_reader"},
      {"SHA512Hash", "sha512_hash"},
      {"IPv4Address", "i_pv4_address"},
      {"IsWorkOS", "is_work_os"},
      {"  Lead  And   Trail  ", "lead_and_trail"},
      {"already_snake", "already_snake"},
  };
  for (const auto& [name, wire] : cases) EXPECT_EQ(json::ToSnakeCaseLower(name), wire) << name;
}

TEST(JsonValuesTest, DateTimeWrittenForm) {
  auto at = [](const char* text) { return json::DateTimeOffset::Parse(text).value(); };
  json::DateTimeOffset ten = at("2024-05-01T10:00:00Z");
  EXPECT_EQ(*json::Write(ten), R"("2024-05-01T10:00:00+00:00")");
  json::DateTimeOffset later{ten.utc_ticks + 120 * 10'000, 0};
  EXPECT_EQ(later.ToString(), "2024-05-01T10:00:00.12+00:00");
  json::DateTimeOffset shifted{later.utc_ticks, 120};
  EXPECT_EQ(shifted.ToString(), "2024-05-01T12:00:00.12+02:00");
  EXPECT_EQ(json::DateTimeOffset{}.ToString(), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ((json::DateTimeOffset{ten.utc_ticks + 1, -330}).ToString(), "2024-05-01T04:30:00.0000001-05:30");
  EXPECT_EQ(json::DateTimeOffset::FromUnixNanos(1'714'557'600'000'000'000).ToString(), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(json::DateTimeOffset::FromUnixNanos(1'714'557'600'000'000'000).ToUnixNanos(), 1'714'557'600'000'000'000);
  // Outside the years nanoseconds can hold, the value saturates, never wraps.
  EXPECT_EQ(json::DateTimeOffset{}.ToUnixNanos(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(json::DateTimeOffset::Parse("9999-12-31T00:00:00Z").value().ToUnixNanos(),
            std::numeric_limits<int64_t>::max());
}

TEST(JsonValuesTest, DateTimeReadShapes) {
  const std::pair<const char*, const char*> good[] = {
      {"2024-05-01T10:00Z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00.123456789+02", "2024-05-01T10:00:00.1234567+02:00"},
      {"2024-05-01T10:00:00.1234567890123456-14:00", "2024-05-01T10:00:00.1234567-14:00"},
      {"2024-02-29T23:59:59+05:45", "2024-02-29T23:59:59+05:45"},
      {"2024-05-01T10:00+01:30", "2024-05-01T10:00:00+01:30"},
  };
  for (const auto& [in, out] : good) {
    auto value = json::Read<json::DateTimeOffset>(std::string("\"") + in + "\"");
    ASSERT_TRUE(value) << in;
    EXPECT_EQ(value->ToString(), out);
  }
  for (const char* bad : {"2024-05-01 10:00:00Z", "2024-05-01t10:00:00Z", "2024-05-01T10:00:60Z",
                          "2024-05-01T10:00:00+15:00", "2024-05-01T10:00:00+14:30", "2023-02-29",
                          "2024-05-01T10", "2024-05-01T10:00:00.", "2024-05-01T10:00:00.12345678901234567Z",
                          "2024-05-01T24:00:01", "2024-5-01", "0000-01-01", "2024-05-01Z",
                          "9999-12-31T24:00:00", "0001-01-01T00:00:00+01:00", "2024-05-01T10:00:00 "}) {
    EXPECT_FALSE(json::Read<json::DateTimeOffset>(std::string("\"") + bad + "\"")) << bad;
  }
  EXPECT_FALSE(json::Read<json::DateTimeOffset>("20240501"));
  EXPECT_FALSE(json::Read<json::DateTimeOffset>("null"));
}

TEST(JsonValuesTest, DateTimeWithoutOffsetIsLocalTime) {
  for (const char* text : {R"("2024-05-01T24:00:00")", R"("2024-05-02")", R"("2024-05-02T00:00")"}) {
    auto value = json::Read<json::DateTimeOffset>(text);
    ASSERT_TRUE(value) << text;
    // The clock time is kept; the offset is the machine's at that time.
    EXPECT_EQ(value->ToString().substr(0, 19), "2024-05-02T00:00:00") << text;
  }
}

TEST(JsonValuesTest, Guids) {
  auto guid = json::Read<json::Guid>(R"("0F8FAD5B-D9CB-469F-A165-70867728950E")");
  ASSERT_TRUE(guid);
  EXPECT_EQ(*json::Write(*guid), R"("0f8fad5b-d9cb-469f-a165-70867728950e")");
  for (const char* bad : {R"("{0f8fad5b-d9cb-469f-a165-70867728950e}")", R"("0f8fad5bd9cb469fa16570867728950e")",
                          R"("0f8fad5b-d9cb-469f-a165-70867728950g")", R"("0f8fad5b-d9cb-469fa-165-70867728950e")",
                          "12345"}) {
    EXPECT_FALSE(json::Read<json::Guid>(bad)) << bad;
  }
}

TEST(JsonValuesTest, IntegerRanges) {
  EXPECT_EQ(*json::Read<int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(*json::Read<int64_t>("2147483648"), 2147483648);
  EXPECT_EQ(*json::Read<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*json::Read<int32_t>("-0"), 0);
  for (const char* bad : {"\"5\"", "5.0", "1e3", "2147483648", "true"}) {
    EXPECT_FALSE(json::Read<int32_t>(bad)) << bad;
  }
  EXPECT_FALSE(json::Read<int64_t>("9223372036854775808"));
  EXPECT_FALSE(json::Read<uint64_t>("-1"));
  EXPECT_FALSE(json::Read<uint64_t>("18446744073709551616"));
  EXPECT_EQ(*json::Write(INT64_MIN), "-9223372036854775808");
}

TEST(JsonValuesTest, DoublesRoundTripShortest) {
  for (double d : {0.1, 1.0 / 3, 1e300, -2.5e-308, 5e-324, 123456789.0}) {
    auto text = json::Write(d);
    ASSERT_TRUE(text);
    EXPECT_EQ(*json::Read<double>(*text), d) << *text;
  }
  EXPECT_EQ(*json::Write(0.1), "0.1");
  EXPECT_EQ(*json::Write(2.0), "2");
  EXPECT_EQ(*json::Read<double>("1e-400"), 0.0);
  EXPECT_FALSE(json::Read<double>("1e400"));
  EXPECT_FALSE(json::Read<double>("\"1\""));
  EXPECT_FALSE(json::Write(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(json::Write(-std::numeric_limits<double>::infinity()));
}

TEST(JsonValuesTest, StringEscapingInBothModes) {
  struct Case {
    std::string text;
    const char* context;
    const char* hub;
  };
  const Case cases[] = {
      {"a<b", R"("a\u003Cb")", R"("a<b")"},
      {"a\"b<c", R"("a\u0022b\u003Cc")", R"("a\"b<c")"},
      {"&'+>`\\/", R"("\u0026\u0027\u002B\u003E\u0060\\/")", R"("&'+>`\\/")"},
      {"\b\t\n\f\r\x01\x7f", R"("\b\t\n\f\r\u0001\u007F")", R"("\b\t\n\f\r\u0001\u007F")"},
      {"\xC3\xA9", R"("\u00E9")", "\"\xC3\xA9\""},                                // e acute
      {"\xC2\xA0", R"("\u00A0")", R"("\u00A0")"},                                 // no-break space
      {"\xC2\x85", R"("\u0085")", R"("\u0085")"},                                 // C1 control
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},             // U+1F600
      {"\xE2\x80\xA8\xEF\xBB\xBF", R"("\u2028\uFEFF")", R"("\u2028\uFEFF")"},      // line separator, BOM
      {"\xEE\x80\x80", R"("\uE000")", R"("\uE000")"},                             // private use
      {"\xCD\xB8", R"("\u0378")", R"("\u0378")"},                                 // unassigned
      {"\xE4\xB8\xAD", R"("\u4E2D")", "\"\xE4\xB8\xAD\""},                        // CJK
      {"\xFF", R"("\uFFFD")", "\"\xEF\xBF\xBD\""},                                // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*json::Write(c.text, json::ContextOptions()), c.context) << c.text;
    EXPECT_EQ(*json::Write(c.text, json::HubOptions()), c.hub) << c.text;
    if (c.text != "\xFF") EXPECT_EQ(*json::Read<std::string>(c.context), c.text);
  }
}

TEST(JsonValuesTest, StringReadingRejectsMalformedText) {
  EXPECT_EQ(*json::Read<std::string>(R"("\ud83d\ude00\/")"), "\xF0\x9F\x98\x80/");
  for (const char* bad : {"\"\\ud83d\"", "\"\\ude00\"", "\"\\x41\"", "\"a\x01\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
                          "\"abc", "'a'", "5"}) {
    EXPECT_FALSE(json::Read<std::string>(bad)) << bad;
  }
}

// Strings are read and written a block or a window of blocks at a time,
// with a separate path near the end of the input: every escape gives the same bytes, and
// every fault the same message at its own byte, wherever it falls.
TEST(JsonValuesTest, StringsReadAndWriteAlikeAtEveryOffset) {
  struct Case {
    std::string text;
    std::string context;  // escaped, without quotes
    std::string hub;
  };
  const Case cases[] = {
      {"\"", R"(\u0022)", R"(\")"},
      {"\\n", R"(\\n)", R"(\\n)"},
      {"<\n", R"(\u003C\n)", "<\\n"},
      {"\xC3\xA9", R"(\u00E9)", "\xC3\xA9"},
      {"\xE2\x80\x94", R"(\u2014)", "\xE2\x80\x94"},
      {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)", R"(\uD83D\uDE00)"},
      {"\x7f\x01", R"(\u007F\u0001)", R"(\u007F\u0001)"},
      {"\xFF", R"(\uFFFD)", "\xEF\xBF\xBD"},
  };
  // Each fault is reported at its first byte.
  const std::string faults[] = {"\\ud83dz", "\\ude00", "\\x41", "\x01", "\xC0\xAF", "\xED\xA0\x80", "\xC3z", "\\u12",
                                 "\\u00G1", "\\u00", "\\u0\"1"};
  std::vector<std::string> fault_messages;
  for (const auto& fault : faults) {
    auto read = json::Read<std::string>("\"" + fault + "\"");
    ASSERT_FALSE(read) << fault;
    fault_messages.push_back(read.error().message);
  }
  // Up to a window of four blocks and past it, with room after for the
  // window path or not.
  for (size_t before = 0; before < 80; ++before) {
    for (size_t after : {0, 1, 15, 16, 17, 40, 80}) {
      const std::string head(before, 'a');
      const std::string tail(after, 'z');
      for (const auto& c : cases) {
        const std::string text = head + c.text + tail;
        const std::string context = "\"" + head + c.context + tail + "\"";
        const std::string hub = "\"" + head + c.hub + tail + "\"";
        EXPECT_EQ(*json::Write(text, json::ContextOptions()), context);
        EXPECT_EQ(*json::Write(text, json::HubOptions()), hub);
        if (c.text == "\xFF") continue;
        EXPECT_EQ(*json::Read<std::string>(context), text) << context;
        EXPECT_EQ(*json::Read<std::string>(hub, json::HubOptions()), text) << hub;
      }
      for (size_t i = 0; i < std::size(faults); ++i) {
        // A valid escape first makes the reader unescape before the fault.
        for (const std::string& lead : {std::string(), std::string("\\t")}) {
          auto read = json::Read<std::string>("\"" + lead + head + faults[i] + tail + "\"");
          ASSERT_FALSE(read) << faults[i];
          std::string expected = fault_messages[i];
          const size_t at = expected.find("BytePositionInLine: 1.");
          ASSERT_NE(at, std::string::npos) << expected;
          expected.replace(at, 22, "BytePositionInLine: " + std::to_string(1 + lead.size() + before) + ".");
          EXPECT_EQ(read.error().message, expected) << faults[i] << " at " << before << ", " << after;
        }
      }
    }
  }
}

bool IsFaultInsideString(const std::string& message) {
  for (const char* fault : {"A control character", "invalid UTF-8", "not a valid escapable", "Invalid hex digits",
                            "surrogate escape without"}) {
    if (message.find(fault) != std::string::npos) return true;
  }
  return false;
}

// Random content, biased to the bytes that need attention, read twice: as
// the whole input (the string ends at the input's end, where the reader
// takes the byte-by-byte path) and inside a longer one (the block path).
// Both accept and reject alike, with the same value or the same fault.
TEST(JsonValuesTest, StringPathsAgreeOnRandomContent) {
  std::mt19937 random(15);
  const std::string pieces[] = {"a",     "\"",  "\\",     "\\\"",     "\\\\",   "\\n",  "\\u0041", "\\u00e9",
                                "\\u2014", "\\ud83d\\ude00", "\\ud83d", "\\ude00", "\\x", "\\u12G4", "\x01",
                                "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\xC3", "\xED\xA0\x80", "\xFF",
                                "0123456789abcdef", " "};
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string content;
    for (int n = count(random); n > 0; --n) content += pieces[piece(random)];
    for (const json::Options& options : {json::ContextOptions(), json::HubOptions()}) {
      auto alone = json::Read<std::string>("\"" + content + "\"", options);
      auto inside = json::Read<std::vector<std::string>>("[\"" + content + "\"" + std::string(80, ' ') + "]", options);
      ASSERT_EQ(alone.has_value(), inside.has_value()) << content;
      if (alone) {
        ASSERT_EQ(inside->size(), 1u);
        EXPECT_EQ((*inside)[0], *alone) << content;
      } else if (IsFaultInsideString(alone.error().message)) {
        // The same fault one byte further in (a fault after a quote that
        // ends the string early differs with what follows it).
        std::string expected = alone.error().message;
        const size_t at = expected.find("BytePositionInLine: ");
        ASSERT_NE(at, std::string::npos);
        const size_t digits = at + 20;
        const size_t end = expected.find('.', digits);
        const int position = std::stoi(expected.substr(digits, end - digits));
        expected.replace(digits, end - digits, std::to_string(position + 1));
        EXPECT_EQ(inside.error().message, expected) << content;
      }
    }
  }
}

// Random text of characters that each write alone to known bytes (a short
// string takes the byte-by-byte path): written whole, with the block and
// window paths, it is the characters' escapes in order, under both escapings.
TEST(JsonValuesTest, StringWritingAgreesWithEachCharacterAlone) {
  std::mt19937 random(17);
  const std::string pieces[] = {"a", "\"", "\\", "<", "&", "+", "`", "\n", "\x01", "\x7f", "\xC3\xA9", "\xE2\x80\x94",
                                "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xC2\xA0", "0123456789abcdef", " "};
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 80);
  for (const json::Options& options : {json::ContextOptions(), json::HubOptions()}) {
    std::vector<std::string> escaped;
    for (const auto& p : pieces) {
      const std::string alone = *json::Write(p, options);
      escaped.push_back(alone.substr(1, alone.size() - 2));
    }
    for (int round = 0; round < 5000; ++round) {
      std::string text;
      std::string expected = "\"";
      for (int n = count(random); n > 0; --n) {
        const size_t i = piece(random);
        text += pieces[i];
        expected += escaped[i];
      }
      expected += '"';
      ASSERT_EQ(*json::Write(text, options), expected) << text;
      // Read back inside a longer input, where the reader's block and
      // window paths take it.
      auto back = json::Read<std::vector<std::string>>("[" + expected + std::string(80, ' ') + "]", options);
      ASSERT_TRUE(back && back->size() == 1) << expected;
      ASSERT_EQ((*back)[0], text) << expected;
    }
  }
}

TEST(JsonValuesTest, Base64) {
  EXPECT_EQ(*json::Write(json::Bytes{{'f', 'o', 'o', 'b'}}), R"("Zm9vYg==")");
  EXPECT_EQ(*json::Write(json::Bytes{}), R"("")");
  EXPECT_EQ(json::Read<json::Bytes>(R"("Zm9v\nYmE=")")->data, (std::vector<uint8_t>{'f', 'o', 'o', 'b', 'a'}));
  for (const char* bad : {R"("Zm9vYg")", R"("Zm9vYg=")", R"("Zm=vYg==")", R"("Zm9vYg==Zm9v")", R"("Zm9v!")"}) {
    EXPECT_FALSE(json::Read<json::Bytes>(bad)) << bad;
  }
}

}  // namespace
}  // namespace drav::json_test
