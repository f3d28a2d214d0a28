/*
 * Pins down how session id texts are normalised and how ids map to spool file names and back. Each
 * test loops over a table of inputs and expected results, where nullopt means the input is
 * refused. The tests share no state, so their order does not matter.
 */
#include "core/recording/session_ids.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace drav {
namespace {

TEST(SessionIdsTest, CanonicalTrimsAndWritesEveryGuidNotationAsThirtyTwoDigits) {
  // GUID notations lose their punctuation and turn to lower case. Other text is merely trimmed, so
  // "Session-One" keeps its dash and capitals.
  const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
      {"  0B6E2A10-5F4C-4D0B-9E8A-3C2D1B0A9F8E ", "0b6e2a105f4c4d0b9e8a3c2d1b0a9f8e"},
      {"{0b6e2a10-5f4c-4d0b-9e8a-3c2d1b0a9f8e}", "0b6e2a105f4c4d0b9e8a3c2d1b0a9f8e"},
      {"(0b6e2a10-5f4c-4d0b-9e8a-3c2d1b0a9f8e)", "0b6e2a105f4c4d0b9e8a3c2d1b0a9f8e"},
      {"0B6E2A105F4C4D0B9E8A3C2D1B0A9F8E", "0b6e2a105f4c4d0b9e8a3c2d1b0a9f8e"},
      {"{0x0b6e2a10,0x5f4c,0x4d0b,{0x9e,0x8a,0x3c,0x2d,0x1b,0x0a,0x9f,0x8e}}", "0b6e2a105f4c4d0b9e8a3c2d1b0a9f8e"},
      {"abc", "abc"},
      {" Session-One\t", "Session-One"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, canonical] : cases) {
    EXPECT_EQ(SessionIds::Canonical(text), canonical) << text.value_or("(none)");
  }
}

TEST(SessionIdsTest, SessionIdRemovesDashesAndRefusesWhatNoFileNameMayHold) {
  // Refusal is judged after the dashes are gone: "-.-.-" becomes ".." and is refused. The NUL case
  // gives its length, 3, because a plain literal would end at the NUL and test only "a".
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"a-b-c", "abc"}, {"--", std::nullopt}, {"..", std::nullopt},  {".", std::nullopt},
      {".abc", ".abc"}, {"a/b", std::nullopt}, {"", std::nullopt},   {std::string_view("a\0b", 3), std::nullopt},
      {"-.-.-", std::nullopt}, {"abc.", "abc."},
  };
  for (const auto& [text, parsed] : cases) {
    std::optional<SessionId> id = SessionId::Parse(text);
    EXPECT_EQ(id ? std::optional<std::string>(id->Text()) : std::nullopt, parsed) << text;
  }
  EXPECT_EQ(SessionId::Parse("0b6e2a10-5f4c-4d0b-9e8a-3c2d1b0a9f8e"), SessionId::Parse("0b6e2a105f4c4d0b9e8a3c2d1b0a9f8e"));
  EXPECT_NE(SessionId::Parse("AB"), SessionId::Parse("ab"));
  // Equal ids must also hash alike, or the set would keep both spellings.
  std::unordered_set<SessionId> set{*SessionId::Parse("a-b"), *SessionId::Parse("ab")};
  EXPECT_EQ(set.size(), 1u);
}

TEST(SessionIdsTest, SafeIdRuleMatchesTheWholeText) {
  const std::pair<std::string, bool> cases[] = {
      {"abc_DEF-123", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"a.b", false},
      {"a/b", false},
      {"../x", false},
      {"abc\n", false},  // a final line feed is refused like any other character
      {"\nabc", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [id, safe] : cases) EXPECT_EQ(SpoolKeys::IsSafeSessionId(id), safe) << id;
}

TEST(SessionIdsTest, KeysEncodeUpperCaseAndKeepThirtyTwoHexDigits) {
  EXPECT_EQ(SpoolKeys::KeyFor("0B6E2A105F4C4D0B9E8A3C2D1B0A9F8E"), "0B6E2A105F4C4D0B9E8A3C2D1B0A9F8E");
  // A capital becomes "~" and its lower-case letter, so ids differing only in case get names that
  // differ even where a file system ignores case.
  EXPECT_EQ(SpoolKeys::KeyFor("AbC-1"), "~ab~c-1");
  EXPECT_EQ(SpoolKeys::KeyFor("Ab"), "~ab");
  EXPECT_EQ(SpoolKeys::KeyFor("a.b"), std::nullopt);
  EXPECT_NE(SpoolKeys::KeyFor("ab"), SpoolKeys::KeyFor("AB"));
  for (std::string_view id : {"AbC-1", "x", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "a_b-c"}) {
    EXPECT_EQ(SpoolKeys::DecodeKey(SpoolKeys::EncodeKey(id)), std::string(id)) << id;
  }
  // The id is read from the last path component, up to its first dot. "~Ab" and "~1" fail because
  // "~" has to stand before a lower-case letter.
  const std::pair<std::string_view, std::optional<std::string>> names[] = {
      {"~ab~c-1.ordered-7-3", "AbC-1"},
      {"/spool/x/~ab.transcript.jsonl", "Ab"},
      {"~Ab.jsonl", std::nullopt},
      {"~.jsonl", std::nullopt},
      {"~.needs-import", std::nullopt},
      {".ended-abc", std::nullopt},
      {"abc", std::nullopt},
      {"~1.jsonl", std::nullopt},
  };
  for (const auto& [name, id] : names) EXPECT_EQ(SpoolKeys::SessionIdOf(name), id) << name;
}

}  // namespace
}  // namespace drav
