#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <utf8proc.h>

#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/string_scan.h"
#include "core/json/writer.h"
#include "tests/support/wide_scan_widths.h"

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

// Text outside ASCII is checked after the string is scanned, a long run of
// it 32 bytes at a time where the processor can: a sequence that is not
// UTF-8 is turned down wherever it falls in such a run, in plain content
// and in content unescaped or only validated, and the same text without
// it reads back as written.
TEST(JsonValuesTest, StringReadingRejectsBadUtf8DeepInLongText) {
  const std::string faults[] = {"\x80",     "\xC0\x80",         "\xC1\xBF",         "\xE0\x80\xAF",     "\xED\xA0\x80",
                                "\xEF\xBF", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xC3z",
                                "\xFF"};
  std::string run;
  while (run.size() < 400) run += "r\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 \xE2\x9C\x93 \xF0\x9F\x98\x80 ";
  for (size_t before : {0, 1, 30, 31, 32, 63, 64, 65, 96, 97, 130, 200, 300}) {
    // Whole characters only.
    size_t cut = before;
    while (cut > 0 && (static_cast<unsigned char>(run[cut]) & 0xC0) == 0x80) --cut;
    const std::string head = run.substr(0, cut);
    const std::string tail = run.substr(0, 100);
    for (const std::string& lead : {std::string(), std::string("\\t")}) {
      const std::string good = "\"" + lead + head + tail + "\"";
      auto read = json::Read<std::string>(good, json::HubOptions());
      ASSERT_TRUE(read) << before;
      EXPECT_EQ(*read, (lead.empty() ? "" : "\t") + head + tail);
      EXPECT_TRUE(json::ParseElement("[" + good + "]", json::HubOptions())) << before;
      for (const std::string& fault : faults) {
        const std::string bad = "\"" + lead + head + fault + tail + "\"";
        auto rejected = json::Read<std::string>(bad, json::HubOptions());
        ASSERT_FALSE(rejected) << before << " " << fault;
        EXPECT_NE(rejected.error().message.find("invalid UTF-8"), std::string::npos) << rejected.error().message;
        EXPECT_FALSE(json::ParseElement("[" + bad + "]", json::HubOptions())) << before << " " << fault;
      }
    }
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

// The escapes written one character at a time, straight from the rules:
// the reference the writer's block and window paths must agree with.
// Conservative: everything but printable ASCII other than " & ' + < > `
// and the backslash is escaped. Relaxed: controls, C1 and the no-break
// space, invisible separators, private use, unassigned and non-BMP
// characters. A byte that starts no well-formed sequence is U+FFFD.
std::string ReferenceEscaped(std::string_view text, json::Escaping escaping) {
  const bool relaxed = escaping == json::Escaping::kRelaxed;
  const auto unit = [](uint32_t u) { return fmt::format("\\u{:04X}", u); };
  const auto escape = [&](uint32_t cp) {
    if (cp < 0x10000) return unit(cp);
    cp -= 0x10000;
    return unit(0xD800 + (cp >> 10)) + unit(0xDC00 + (cp & 0x3FF));
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\b': out += "\\b"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\f': out += "\\f"; continue;
        case '\r': out += "\\r"; continue;
        case '\\': out += "\\\\"; continue;
        case '"': out += relaxed ? "\\\"" : "\\u0022"; continue;
        default: break;
      }
      const bool html = c == '&' || c == '\'' || c == '+' || c == '<' || c == '>' || c == '`';
      out += c < 0x20 || c == 0x7f || (html && !relaxed) ? unit(c) : std::string(1, static_cast<char>(c));
      continue;
    }
    // Decoded by hand, refusing overlong forms, surrogates and anything
    // above U+10FFFF.
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    uint32_t cp = length == 4 ? c & 0x07u : length == 3 ? c & 0x0Fu : c & 0x1Fu;
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    const uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    valid = valid && cp >= smallest && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    const std::string_view bytes = valid ? text.substr(i, length) : std::string_view("\xEF\xBF\xBD");
    if (!valid) cp = 0xFFFD;
    i += valid ? length : 1;
    const bool separator = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                           cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
    const bool unassigned =
        utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CN;
    const bool escaped = !relaxed || cp <= 0xA0 || cp > 0xFFFF || separator || (cp >= 0xE000 && cp <= 0xF8FF) ||
                         unassigned;
    out += escaped ? escape(cp) : std::string(bytes);
  }
  return out;
}

// Random text, dense in the characters that need attention and with plain
// runs long enough for the block and window paths, at random lengths so that
// every path meets every character at every offset. Written as a string it
// is the reference's escapes under both escapings; read back as a raw
// element and written again under the other escaping (the re-escaping of
// written text and the token replay), the same. Under each width of loops
// that the processor has: the baseline, the wide and the widest ones.
class JsonWideScanTest : public testing_support::WideScanWidthTest {};

INSTANTIATE_TEST_SUITE_P(Widths, JsonWideScanTest, testing_support::kScanWidths, testing_support::WideScanWidthName);

TEST_P(JsonWideScanTest, StringWritingAgreesWithAReferenceEscaper) {
  std::mt19937 random(49);
  const std::string pieces[] = {
      "a", "\"", "\\", "\\u", "<", ">", "&", "'", "+", "`", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
      "\xC2\x80", "\xC2\x85", "\xC2\xA0", "\xC2\xA1", "\xC3\xA9", "\xCD\xB8",  // U+0378 is unassigned
      "\xE2\x80\x94", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\x8B", "\xE3\x80\x80", "\xEE\x80\x80",
      "\xEF\xBB\xBF", "\xEF\xBF\xBD", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
      // Not UTF-8: a lone continuation, overlong forms, a surrogate, a
      // sequence cut short, bytes that start nothing.
      "\x80", "\xC0\x80", "\xE0\x80\xAF", "\xED\xA0\x80", "\xE2\x80", "\xF0\x9F\x98", "\xF5\x80\x80\x80", "\xFF",
      "0123456789abcdefghijklmnopqrstuvwxyz", "Reading the diff of main.cc", " "};
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 160);
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    for (int n = count(random); n > 0; --n) text += pieces[piece(random)];
    for (const json::Options& options : {json::ContextOptions(), json::HubOptions()}) {
      const std::string expected = "\"" + ReferenceEscaped(text, options.escaping) + "\"";
      ASSERT_EQ(*json::Write(text, options), expected) << text;
      // The other escaping's text, taken as written and re-escaped.
      const json::Options& other =
          options.escaping == json::Escaping::kRelaxed ? json::ContextOptions() : json::HubOptions();
      const std::string other_text = *json::Write(text, other);
      auto element = json::ParseElement(other_text, other);
      ASSERT_TRUE(element) << text;
      for (const json::JsonElement& written : {*element, json::JsonElement::FromWrittenText(other_text, other.escaping, 0)}) {
        json::Writer writer(options);
        writer.Element(written);
        ASSERT_TRUE(writer.ok()) << text;
        ASSERT_EQ(writer.text(), expected) << text;
      }
    }
  }
}

// Long text under the conservative escaping, dense in escapes and in
// characters outside ASCII (some not UTF-8), over several of the writer's
// slices and at every length modulo its steps: the same bytes and the same
// report of replaced bytes as the baseline loop gives.
TEST_P(JsonWideScanTest, LongConservativeTextIsWrittenAsTheBaselineWritesIt) {
  std::mt19937 random(61);
  const std::string pieces[] = {"a", "\"", "\\", "<", "&", "\n", "\x01", "\x7f", "\xC3\xA9", "\xDF\xBF", "\xE2\x9C\x93",
                                "\xEF\xBF\xBF", "\xE0\xA0\x80", "\xF0\x9F\x98\x80",
                                // Not UTF-8.
                                "\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xE2\x9C", "\xC3", "\xFF",
                                "Reading the diff of main.cc"};
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(1500, 5000);
  const auto write = [](const std::string& text, bool& replaced) {
    json::Writer writer(json::ContextOptions());
    writer.String(text);
    replaced = writer.replaced_invalid_utf8();
    return std::string(writer.text());
  };
  for (int round = 0; round < 60; ++round) {
    std::string text;
    for (int n = count(random); n > 0; --n) text += pieces[piece(random)];
    // ASCII only, now and then, and cut at each offset at both ends.
    if (round % 3 == 1) std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    for (size_t cut = 0; cut < 64; cut += 1 + random() % 7) {
      const std::string part = text.substr(cut, text.size() - 2 * cut);
      bool replaced = false;
      bool baseline_replaced = false;
      const std::string written = write(part, replaced);
      ASSERT_EQ(written, AtBaseline([&] { return write(part, baseline_replaced); })) << round << " " << cut;
      ASSERT_EQ(replaced, baseline_replaced) << round << " " << cut;
    }
  }
}

// Texts up to a few blocks long, plain or with one character to escape at
// each offset: the short texts' scan reads them in blocks and words that
// overlap at their end, so every length meets the stop at every place. The
// same text as a string value of a parsed page, written again through
// ElementValue, is the same bytes as its token replay.
TEST_P(JsonWideScanTest, ShortStringsFindTheStopAtEveryOffset) {
  for (const char* stop : {"\"", "\\", "<", "\n", "\x7f", "\xC3\xA9"}) {
    for (size_t length = 0; length <= 70; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        if (at < length) text.replace(at, 1, stop);
        for (const json::Options& options : {json::ContextOptions(), json::HubOptions()}) {
          const std::string expected = "\"" + ReferenceEscaped(text, options.escaping) + "\"";
          ASSERT_EQ(*json::Write(text, options), expected) << length << " " << at;
        }
        const std::string page = "{\"v\":" + *json::Write(text) + "}";
        const json::JsonElement element = *json::ParseElement(page);
        const std::string_view value = *json::MemberViews(element).Find("v");
        json::Writer replayed(json::ContextOptions());
        replayed.JsonText(value);
        json::Writer copied(json::ContextOptions());
        copied.ElementValue(element, value);
        ASSERT_EQ(copied.text(), replayed.text()) << length << " " << at;
      }
    }
  }
}

// The letter of the short escape of `c` (\" \\ \/ \b \f \n \r \t), or zero.
char ShortEscapeOf(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

// Random text dense in backslashes, quotes and the letters of the short
// escapes, each character written in a form picked at random (as it
// stands where it may, its short escape, \u with either case of hex, a
// surrogate pair), reads back as the text: the wide loop packs runs of
// short escapes a window at a time and leaves the others to the baseline
// one, so every mix meets every offset of a window. The same text with a
// fault put in at a random place reads as the baseline loops read it (the
// same value or the same message).
TEST_P(JsonWideScanTest, StringReadingAgreesWithAReferenceUnescaper) {
  std::mt19937 random(123);
  // Among the characters outside ASCII, the ends of the two- and three-byte
  // ranges and those next to the surrogates.
  const std::string pieces[] = {"\"",
                                "\\",
                                "\\\\\\",
                                "/",
                                "b",
                                "f",
                                "n",
                                "r",
                                "t",
                                "u",
                                "\b",
                                "\f",
                                "\n",
                                "\r",
                                "\t",
                                "\x01",
                                "\x1f",
                                "a",
                                "\xC3\xA9",
                                "\xE2\x80\x94",
                                "\xF0\x9F\x98\x80",
                                "\xC2\x80",
                                "\xDF\xBF",
                                "\xE0\xA0\x80",
                                "\xED\x9F\xBF",
                                "\xEE\x80\x80",
                                "\xEF\xBF\xBF",
                                "0123456789abcdef",
                                "Reading the diff of main.cc"};
  const std::string faults[] = {"\\x", "\x01", "\\u12", "\\ud800", "\\udc00", "\"", "\xC3", "\\", "\\u00G1"};
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<size_t> fault(0, std::size(faults) - 1);
  std::uniform_int_distribution<int> count(0, 200);
  std::uniform_int_distribution<int> percent(0, 99);
  const auto hex4 = [&random](uint32_t unit) {
    return random() % 2 == 0 ? fmt::format("\\u{:04X}", unit) : fmt::format("\\u{:04x}", unit);
  };
  const auto read_baseline = [&](const std::string& text, const json::Options& options) {
    return AtBaseline([&] { return json::Read<std::string>(text, options); });
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (int n = count(random); n > 0; --n) text += pieces[piece(random)];
    // Strings with \u escapes now and then, often, or never.
    const int u_percent = std::array{0, 3, 40}[round % 3];
    std::string written = "\"";
    for (size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      const bool as_u = percent(random) < u_percent;
      if (c >= 0x80) {
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        uint32_t cp = c & (0xFF >> (length + 1));
        for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!as_u) {
          written += text.substr(i, length);
        } else if (cp < 0x10000) {
          written += hex4(cp);
        } else {
          written += hex4(0xD800 + ((cp - 0x10000) >> 10)) + hex4(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        i += length;
        continue;
      }
      const char form = ShortEscapeOf(static_cast<char>(c));
      const bool must_escape = c < 0x20 || c == '"' || c == '\\';
      if (as_u || (must_escape && form == 0)) {
        written += hex4(c);
      } else if (form != 0 && (must_escape || percent(random) < 30)) {
        written += '\\';
        written += form;
      } else {
        written += static_cast<char>(c);
      }
      ++i;
    }
    written += '"';
    for (const json::Options& options : {json::ContextOptions(), json::HubOptions()}) {
      auto read = json::Read<std::string>(written, options);
      ASSERT_TRUE(read) << written;
      ASSERT_EQ(*read, text) << written;
      std::string faulty = written;
      const size_t at = 1 + random() % (faulty.size() - 1);
      faulty.insert(at, faults[fault(random)]);
      auto wide = json::Read<std::string>(faulty, options);
      auto baseline = read_baseline(faulty, options);
      ASSERT_EQ(static_cast<bool>(wide), static_cast<bool>(baseline)) << faulty;
      if (wide) {
        ASSERT_EQ(*wide, *baseline) << faulty;
      } else {
        ASSERT_EQ(wide.error().message, baseline.error().message) << faulty;
      }
    }
  }
}

// Text as the conservative escaping writes it (a \u escape first), with one
// more \u escape (or a run of them, among short escapes or after a run of
// backslashes longer than a window) at each offset of a few windows: the
// wide loop takes those of the BMP outside the surrogates itself, of one,
// two or three bytes, leaves surrogate pairs (and an escape that its window
// cuts) to the baseline loop, and stops at a malformed one, which then reads
// as the baseline loops read it (the same message).
TEST_P(JsonWideScanTest, UnitEscapesReadAtEveryOffsetOfAWindow) {
  struct Case {
    std::string escape;
    std::optional<std::string> text;  // none: malformed
  };
  const Case cases[] = {{"\\u0022", "\""},
                        {"\\u003C", "<"},
                        {"\\u003c", "<"},
                        {"\\u007F", "\x7f"},
                        {"\\u0000", std::string(1, '\0')},
                        {"\\u005C", "\\"},
                        {"\\u0080", "\xC2\x80"},
                        {"\\u00E9", "\xC3\xA9"},
                        {"\\u2014", "\xE2\x80\x94"},
                        {"\\u00ff", "\xC3\xBF"},
                        {"\\u0100", "\xC4\x80"},
                        {"\\u07FF", "\xDF\xBF"},
                        {"\\u0800", "\xE0\xA0\x80"},
                        {"\\uAbCd", "\xEA\xAF\x8D"},
                        {"\\uD7FF", "\xED\x9F\xBF"},
                        {"\\uE000", "\xEE\x80\x80"},
                        {"\\uffff", "\xEF\xBF\xBF"},
                        {"\\u00E9\\u2713\\u00EF\\u0022\\u0394", "\xC3\xA9\xE2\x9C\x93\xC3\xAF\"\xCE\x94"},
                        // Short escapes among them, and runs of backslashes longer than a window.
                        {R"(\b\f\n\r\t\/\")", "\b\f\n\r\t/\""},
                        {R"(\\\u0022\\\\\u00e9)", "\\\"\\\\\xC3\xA9"},
                        {std::string(130, '\\'), std::string(65, '\\')},
                        {std::string(130, '\\') + "\\u2014", std::string(65, '\\') + "\xE2\x80\x94"},
                        {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
                        {"\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},
                        {"\\u00G1", std::nullopt},
                        {"\\u00@1", std::nullopt},
                        {"\\u00`1", std::nullopt},
                        {"\\uDBFF", std::nullopt},
                        {"\\u007G", std::nullopt},
                        {"\\u00:0", std::nullopt},
                        {"\\u0/22", std::nullopt},
                        {"\\u2G14", std::nullopt},
                        {"\\u20 4", std::nullopt},
                        {"\\ud800", std::nullopt},
                        {"\\uDC00", std::nullopt},
                        {"\\uDFFF", std::nullopt}};
  const auto read_baseline = [&](const std::string& written) {
    return AtBaseline([&] { return json::Read<std::string>(written, json::ContextOptions()); });
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at <= 200; ++at) {
      // Short escapes and other units around it, as in a quoted line.
      std::string written = "\"\\u0022";
      std::string text = "\"";
      for (size_t i = 0; i < at; ++i) {
        const bool quote = i % 7 == 3;
        written += quote ? "\\u0022" : i % 11 == 5 ? "\\\\" : "a";
        text += quote ? "\"" : i % 11 == 5 ? "\\" : "a";
      }
      written += c.escape;
      text += c.text.value_or("");
      written += std::string(150, 'z') + "\\u003E\"";
      text += std::string(150, 'z') + ">";
      auto read = json::Read<std::string>(written, json::ContextOptions());
      if (c.text) {
        ASSERT_TRUE(read) << written;
        ASSERT_EQ(*read, text) << written;
      } else {
        ASSERT_FALSE(read) << written;
        ASSERT_EQ(read.error().message, read_baseline(written).error().message) << written;
      }
    }
  }
}

// Each member of a parsed page, and of the same page taken as written text,
// is written by ElementValue as its token replay writes it: numbers as
// written, strings re-escaped, in compact and indented output.
TEST(JsonValuesTest, ElementValueWritesAPartAsItsReplayWould) {
  const std::string page =
      R"({"n":1.50,"e":-2e3,"s":"caf\u00e9 <b> \"q\" \\ \n","o":{"a":[1,"x",null,true,{"b":"\u2028"}]},"z":[]})";
  const json::JsonElement parsed = *json::ParseElement(page);
  json::Writer conservative(json::ContextOptions());
  conservative.Element(parsed);
  const json::JsonElement written =
      json::JsonElement::FromWrittenText(std::string(conservative.text()), json::Escaping::kConservative, 4);
  for (const json::JsonElement* element : {&parsed, &written}) {
    for (const auto& [name, value] : json::MemberViews(*element).Members()) {
      for (const json::Options& options : {json::ContextOptions(), json::HubOptions(), json::IndentedOptions()}) {
        json::Writer replayed(options);
        replayed.JsonText(value);
        json::Writer copied(options);
        copied.ElementValue(*element, value);
        ASSERT_TRUE(copied.ok()) << name;
        EXPECT_EQ(copied.text(), replayed.text()) << name;
      }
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
