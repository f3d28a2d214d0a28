/*
 * Checks the ids that TranscriptIds derives from transcript records against independent
 * implementations. A table row pairs a computed id with the exact name or bytes that its recipe
 * should have hashed. The whole table then goes to one child process, Python's uuid module for the
 * name-based ids and xxhsum for the hashed ones, and the answers are matched to the rows by
 * position. Further tests compare recipes with each other and try the notations in which a GUID is
 * accepted. Both python3 and xxhsum must be found through PATH.
 */
#include "transcripts/transcript_ids.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/base/ascii_text.h"
#include "tests/support/child_run.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::ChildOptions;
using testing_support::RunChild;

// `text` must be a well-formed GUID, since the parse result is dereferenced without a check; the
// callers here pass literals.
json::Guid GuidOf(std::string_view text) { return *json::Guid::Parse(text); }

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned so that the shift gives an index from 0 to 15 even above 0x7f:
  // 0xC3 becomes "c3".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The namespace is a view and must point at storage that outlives the case, here string literals.
// The name is owned, because some names are built at run time.
struct NamedUuid {
  std::string_view name_space;
  std::string name;
};

// The version-5 UUIDs of the names as Python's uuid module computes them,
// one child for all.
std::vector<std::string> PythonUuid5(const std::vector<NamedUuid>& names) {
  ChildOptions options;
  // The name travels as hex, so no space, newline or non-ASCII byte in it can upset the line
  // format that the script splits. An empty name still leaves the separating space in place.
  for (const NamedUuid& n : names) options.stdin_text += std::string(n.name_space) + " " + Hex(n.name) + "\n";
  // uuid5 takes a text and hashes its UTF-8 form, so the script has to decode the bytes first.
  // That only works for well-formed UTF-8, which is why the cases list faulty names in their
  // repaired form.
  auto result = RunChild({"/usr/bin/env", "python3", "-c",
                          "import sys, uuid\n"
                          "for line in sys.stdin:\n"
                          "    ns, name = line.split(' ')\n"
                          "    print(uuid.uuid5(uuid.UUID(ns), bytes.fromhex(name.strip()).decode('utf-8')))\n"},
                         options);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  std::vector<std::string> ids;
  std::string_view out = result.stdout_text;
  // Takes one id per finished line; anything after the last newline would be dropped.
  for (size_t feed; (feed = out.find('\n')) != std::string_view::npos; out.remove_prefix(feed + 1)) {
    ids.emplace_back(out.substr(0, feed));
  }
  return ids;
}

// The canonical XXH3-128 digests (32 hex digits, high then low) of the byte
// strings as xxhsum prints them, one child for all.
std::vector<std::string> XxhsumCanonical(const std::filesystem::path& dir, const std::vector<std::string>& inputs) {
  // -H2 selects the 128-bit XXH3 hash. Every input gets a file of its own, named by its index, and
  // the digests come back in the order of the arguments.
  std::vector<std::string> argv = {"/usr/bin/env", "xxhsum", "-H2"};
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto path = dir / ("input" + std::to_string(i));
    // The stream is a temporary and closes at the end of this statement, so the bytes are on file
    // before the child reads them.
    std::ofstream(path, std::ios::binary) << inputs[i];
    argv.push_back(path.string());
  }
  auto result = RunChild(argv);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  std::vector<std::string> digests;
  std::string_view out = result.stdout_text;
  for (size_t feed; (feed = out.find('\n')) != std::string_view::npos; out.remove_prefix(feed + 1)) {
    // A row is the digest, blanks and the path; only the part before the first blank is kept.
    digests.emplace_back(out.substr(0, out.find(' ')));
  }
  return digests;
}

// The canonical digits read as a GUID in mixed order.
std::string MixedGuidText(const std::string& canonical) {
  // Gives the two hex digits of byte i. Mixed order reverses the bytes within the first three GUID
  // fields and leaves the last eight as they are: 00112233445566778899aabbccddeeff reads as
  // 33221100-5544-7766-8899-aabbccddeeff.
  auto byte = [&](int i) { return canonical.substr(static_cast<size_t>(i) * 2, 2); };
  return byte(3) + byte(2) + byte(1) + byte(0) + "-" + byte(5) + byte(4) + "-" + byte(7) + byte(6) + "-" + byte(8) +
         byte(9) + "-" + byte(10) + byte(11) + byte(12) + byte(13) + byte(14) + byte(15);
}

// The 16 raw bytes by which a record's id enters the hash of an id derived from it.
std::string Mixed(std::string_view guid) { return TranscriptIds::MixedOrderBytes(GuidOf(guid)); }

TEST(TranscriptIdsTest, NameBasedRecipesMatchPythonsUuid5) {
  struct Case {
    json::Guid id;
    NamedUuid name;
  };
  // The parts are joined with colons and numbers are written in decimal with their sign. A missing
  // part leaves its place empty instead of closing the gap: "k", nothing and "c" give "k::c".
  const std::vector<Case> cases = {
      {TranscriptIds::CursorBlock("s1", 7, "user", 0, "UserMessageReceived"),
       {"8b2e0c3a-b3d4-4f0a-9c0c-c43f59a5d5e1", "s1:line:7:user:0:UserMessageReceived"}},
      {TranscriptIds::CursorBlock("s1:agent", -3, "tool_use", 12, "AssistantToolCallsGenerated"),
       {"8b2e0c3a-b3d4-4f0a-9c0c-c43f59a5d5e1", "s1:agent:line:-3:tool_use:12:AssistantToolCallsGenerated"}},
      {TranscriptIds::MuseRecord("sess", "rec"), {"86cf603c-3ec6-4cfb-b36b-9ac1d57cd367", "sess:rec"}},
      {TranscriptIds::MuseToolResult("a", "b", 3), {"86cf603c-3ec6-4cfb-b36b-9ac1d57cd367", "a:b:3"}},
      {TranscriptIds::KiroRecord("k", std::nullopt, "c"), {"a7e1d4c8-3b95-4f2a-9d6e-2c8b1a0f5e34", "k::c"}},
      {TranscriptIds::GrokBotEntry("g", "ä€", "𝄞"), {"c6ddbf36-6838-4a55-918c-e18b7701c2b0", "g:ä€:𝄞"}},
      {TranscriptIds::MuseAssistantItem("x", "y", -9000000000),
       {"3f9c2b7e-5d41-4a0b-9e6c-8b2f1d7a4c53", "x:y:-9000000000"}},
      {TranscriptIds::PiEntry("p", "q", "r"), {"7a1c4e92-3b5d-4f86-9c2a-1e8d6b0f5a34", "p:q:r"}},
      // A faulty part is hashed repaired, one U+FFFD per fault, its
      // neighbours as they are.
      {TranscriptIds::PiEntry("p\xFF", "q", "r"), {"7a1c4e92-3b5d-4f86-9c2a-1e8d6b0f5a34", "p\xEF\xBF\xBD:q:r"}},
      {TranscriptIds::GrokBotEntry("a\xED\xA0\x80", "\xC3", "b"),
       {"c6ddbf36-6838-4a55-918c-e18b7701c2b0", "a\xEF\xBF\xBD:\xEF\xBF\xBD:b"}},
      // Names longer than the stack's room, well formed and faulty.
      {TranscriptIds::CursorBlock(std::string(300, 's'), 2147483647, "text", -2147483647 - 1, "AssistantTextGenerated"),
       {"8b2e0c3a-b3d4-4f0a-9c0c-c43f59a5d5e1",
        std::string(300, 's') + ":line:2147483647:text:-2147483648:AssistantTextGenerated"}},
      {TranscriptIds::KiroRecord(std::string(300, 'k') + "\xFF", "b", std::nullopt),
       {"a7e1d4c8-3b95-4f2a-9d6e-2c8b1a0f5e34", std::string(300, 'k') + "\xEF\xBF\xBD:b:"}},
  };
  std::vector<NamedUuid> names;
  for (const Case& c : cases) names.push_back(c.name);
  const std::vector<std::string> expected = PythonUuid5(names);
  // Has to stop the test here: if the child failed, the list is short and the loop would index
  // past its end.
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.id.ToString(), expected[i]) << c.name.name;
    // Version 5, RFC variant.
    const std::string text = c.id.ToString();
    // In the 8-4-4-4-12 layout the third group starts at index 14 with the version digit, and the
    // fourth at index 19. The RFC variant sets the top two bits there to 10, which leaves 8, 9, a
    // or b.
    EXPECT_EQ(text[14], '5') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
  }
  // The first row's id as a literal, so a change made to both the recipe and the table would still
  // show.
  EXPECT_EQ(TranscriptIds::CursorBlock("s1", 7, "user", 0, "UserMessageReceived").ToString(),
            "98126fbb-03d9-5e4b-a91a-911f0e0cbfaa");
}

using TranscriptIdsHashTest = testing_support::ScratchDirTest;

TEST_F(TranscriptIdsHashTest, HashRecipesMatchXxhsumOverTheSameBytes) {
  const std::string record = "6f1c1a1e-2b3c-4d5e-8f90-a1b2c3d4e5f6";
  struct Case {
    json::Guid id;
    std::string bytes;
  };
  // The right-hand side is the exact input of the hash. A number is mostly written as decimal
  // text, but ClaudeAttachment appends it as four bytes, lowest first: 2 is 02 00 00 00 and -1 is
  // FF FF FF FF. An attachment id that is a GUID is first reduced to 32 lower-case digits, and any
  // other goes in unchanged. The Sibling name of 113 characters makes 129 bytes with the record's
  // 16, one past XXH3's class of 17 to 128 bytes.
  std::vector<Case> cases = {
      {TranscriptIds::CodexRecord(R"({"type":"x","payload":{"a":1}})"), R"({"type":"x","payload":{"a":1}})"},
      {TranscriptIds::AntigravityStep("ünïcode ✓"), "ünïcode ✓"},
      {TranscriptIds::AntigravityStepOfReadLine(R"({"type":"ünïcode ✓"})"), R"({"type":"ünïcode ✓"})"},
      {TranscriptIds::AntigravityUsage("key", -5), "antigravity-usage:key:-5"},
      {TranscriptIds::AntigravityUsage(std::nullopt, 0), "antigravity-usage::0"},
      {TranscriptIds::AntigravityUsage(std::string(200, 'k'), std::numeric_limits<int64_t>::min()),
       "antigravity-usage:" + std::string(200, 'k') + ":-9223372036854775808"},
      {TranscriptIds::AntigravityUsage("k\xFF", 1), "antigravity-usage:k\xEF\xBF\xBD:1"},
      {TranscriptIds::Sibling(GuidOf(record), "thinking"), Mixed(record) + "thinking"},
      {TranscriptIds::Sibling(GuidOf(record), std::string(113, 's')), Mixed(record) + std::string(113, 's')},
      {TranscriptIds::Sibling(GuidOf(record), "tool:c\xFF"), Mixed(record) + "tool:c\xEF\xBF\xBD"},
      {TranscriptIds::ClaudeBlock(GuidOf(record), -1), Mixed(record) + "block:-1"},
      {TranscriptIds::ClaudeAttachment("not a guid", GuidOf(record), 2),
       "not a guid" + Mixed(record) + std::string("\x02\x00\x00\x00", 4)},
      {TranscriptIds::ClaudeAttachment("AABBCCDD-0000-1111-2222-333344445555", GuidOf(record), -1),
       "aabbccdd000011112222333344445555" + Mixed(record) + "\xFF\xFF\xFF\xFF"},
      {TranscriptIds::ClaudeRetraction(GuidOf(record)), "r" + Mixed(record)},
      {TranscriptIds::CopilotRecord("not-a-guid", "the whole line"), "the whole line"},
      {TranscriptIds::CopilotRecordOfReadLine(std::nullopt, R"({"type":"ünïcode ✓"})"), R"({"type":"ünïcode ✓"})"},
      {TranscriptIds::VibeEntry(std::nullopt), "vibe-entry:"},
      {TranscriptIds::KiroFallback("a", "b"), "a:b"},
      {TranscriptIds::KiroUsage("a", "b"), "kiro-usage:a:b"},
      {TranscriptIds::Grok("a"), "grok:a"},
      {TranscriptIds::GrokUsage("a", "b"), "grok:a:usage:b"},
      {TranscriptIds::OpenCodeContent("m", 4), "m:4"},
      {TranscriptIds::PiLine("a", std::nullopt), "a:"},
      {TranscriptIds::PiHeaderLine(""), ""},
      {TranscriptIds::NumberedLine(12, "{}"), "12 {}"},
      // An encoded lone surrogate is hashed as U+FFFD.
      {TranscriptIds::OpenCode("a\xED\xA0\x80z"), "a\xEF\xBF\xBDz"},
      // Stray bytes and characters in and after a block of ASCII.
      {TranscriptIds::OpenCode(std::string(40, 'a') + "\xFF" + std::string(40, 'b')),
       std::string(40, 'a') + "\xEF\xBF\xBD" + std::string(40, 'b')},
      {TranscriptIds::OpenCode(std::string(31, 'a') + "\xC3\xBC" + std::string(33, 'b') + "\x80"),
       std::string(31, 'a') + "\xC3\xBC" + std::string(33, 'b') + "\xEF\xBF\xBD"},
      // A rollout line's bytes as they are.
      {TranscriptIds::CodexRecord("{\"a\":\"\xFF\"}"), "{\"a\":\"\xFF\"}"},
  };
  // Lines past 240 bytes take the digest's vector loop: at a stripe's and a
  // block's edges and past them, and a line of a usual transcript's length.
  for (const size_t size : {241u, 1024u, 1025u, 1087u, 1600u, 4103u}) {
    std::string line = R"({"type":"RUN_COMMAND","content":")";
    // Fills up to two bytes short of `size`, leaving room for the closing quote and brace. A step
    // of 7 visits all 26 letters before repeating, and `size` shifts the start: 241 begins with h,
    // then o.
    for (size_t i = 0; line.size() < size - 2; ++i) line.push_back(static_cast<char>('a' + (i * 7 + size) % 26));
    line += "\"}";
    cases.push_back({TranscriptIds::AntigravityStepOfReadLine(line), line});
  }
  std::vector<std::string> inputs;
  for (const Case& c : cases) inputs.push_back(c.bytes);
  // Not a GUID: the canonical digits themselves, upper case.
  inputs.push_back("7\nsome text");
  const std::vector<std::string> digests = XxhsumCanonical(root_, inputs);
  ASSERT_EQ(digests.size(), inputs.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // The digest's bytes are taken as a GUID in mixed order, so its digits are rearranged before
    // the two texts can be compared.
    EXPECT_EQ(cases[i].id.ToString(), MixedGuidText(digests[i])) << cases[i].bytes;
  }
  std::string canonical = digests.back();
  for (char& ch : canonical) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(TranscriptIds::GrokLineEventId(7, "some text"), canonical);
}

TEST(TranscriptIdsTest, RecipesThatAreDefinedByOthersAgreeWithThem) {
  const json::Guid record = GuidOf("00112233-4455-6677-8899-aabbccddeeff");
  // The fields 00112233, 4455 and 6677 come out with their bytes reversed, the rest as written.
  // The explicit length keeps the NUL in the fourth byte from ending the string.
  EXPECT_EQ(TranscriptIds::MixedOrderBytes(record),
            std::string("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
  // Both sides hash the name "a:b:3": a colon inside a part cannot be told from one that joins
  // parts. The pairs below likewise spell out one input in two ways.
  EXPECT_EQ(TranscriptIds::MuseToolResult("a", "b", 3), TranscriptIds::MuseRecord("a", "b:3"));
  EXPECT_EQ(TranscriptIds::OpenCodeCall("m", "p"), TranscriptIds::OpenCode("m/p:call"));
  EXPECT_EQ(TranscriptIds::OpenCodeCallResult("m", "p"), TranscriptIds::OpenCode("m/p:result"));
  EXPECT_EQ(TranscriptIds::ClaudeBlock(record, 0), TranscriptIds::Sibling(record, "block:0"));
  EXPECT_EQ(TranscriptIds::ClaudeBlock(record, -1), TranscriptIds::Sibling(record, "block:-1"));
  EXPECT_EQ(TranscriptIds::GeminiRecord("x", "line"), TranscriptIds::CopilotRecord("x", "line"));
  // With or without hyphens, the attachment id is reduced to the same 32 digits before it is
  // hashed.
  EXPECT_EQ(TranscriptIds::ClaudeAttachment("0f8fad5b-d9cb-469f-a165-70867728950e", record, 1),
            TranscriptIds::ClaudeAttachment("0f8fad5bd9cb469fa16570867728950e", record, 1));
}

TEST(TranscriptIdsTest, CopilotRecordTakesAnIdThatIsAGuidInAnyNotation) {
  const std::string expected = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Braces, parentheses, missing hyphens, upper case, outer blanks and the form with 0x fields all
  // name the same GUID. It is returned as the id itself, and "whatever" plays no part.
  for (std::string_view id : {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", "0f8fad5bd9cb469fa16570867728950e",
                              "  (0f8fad5b-d9cb-469f-a165-70867728950e) ", "{0f8fad5bd9cb469fa16570867728950e}",
                              "{0x0f8fad5b,0xd9cb,0x469f,{0xa1,0x65,0x70,0x86,0x77,0x28,0x95,0x0e}}"}) {
    EXPECT_EQ(TranscriptIds::CopilotRecord(id, "whatever").ToString(), expected) << id;
    EXPECT_EQ(TranscriptIds::CopilotRecordOfReadLine(id, "whatever").ToString(), expected) << id;
  }
  // No GUID: the fallback alone is hashed, the id does not enter.
  EXPECT_EQ(TranscriptIds::CopilotRecord("0f8fad5b", "line"), TranscriptIds::CopilotRecord("other", "line"));
  EXPECT_EQ(TranscriptIds::CopilotRecord(std::nullopt, "line"), TranscriptIds::OpenCode("line"));
}

TEST(TranscriptIdsTest, GrokLineEventIdIsThirtyTwoUpperCaseHexDigits) {
  // A negative line number and a missing text are both accepted and still give a full-length id.
  const std::string id = TranscriptIds::GrokLineEventId(-1, std::nullopt);
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
}

}  // namespace
}  // namespace drav
