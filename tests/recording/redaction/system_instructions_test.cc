/*
 * Runs a table of texts through StripSystemInstructions, where no value means that nothing is
 * left. A block goes only when its closing tag has the same name, and the spaces around a removed
 * block stay in the middle of the text.
 */
#include "recording/redaction/system_instructions.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(SystemInstructionsTest, StripsInjectedBlocks) {
  const struct {
    std::optional<std::string_view> text;
    std::optional<std::string> stripped;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"  fix the bug  ", "fix the bug"},
      {"<system-reminder>x</SYSTEM-REMINDER> fix it", "fix it"},
      {"<system_instructions a=\"b\">\nrules\n</system_instructions>", std::nullopt},
      {"a <system-reminder>1</system-reminder> b <system-reminder>2</system-reminder> c", "a  b  c"},
      {"<system-reminder>never closed", "<system-reminder>never closed"},
      {"<system-reminders>x</system-reminders> y", "<system-reminders>x</system-reminders> y"},
      {"<system-reminder>x</system_reminder> y", "<system-reminder>x</system_reminder> y"},
      {"\xE3\x80\x80text\xC2\xA0", "text"},
  };
  for (const auto& c : cases) {
    // A missing text must not be dereferenced for the failure label, so that case prints (none).
    EXPECT_EQ(StripSystemInstructions(c.text), c.stripped) << (c.text ? *c.text : "(none)");
  }
}

}  // namespace
}  // namespace drav
