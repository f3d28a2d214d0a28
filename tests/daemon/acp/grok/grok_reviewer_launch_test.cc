/*
 * Pins the exact JSON text of the metadata built for a new session: yoloMode stays false for both
 * arguments, and passing true adds an agent profile whose tool lists are compared byte for byte,
 * key order included.
 */
#include "daemon/acp/grok/grok_reviewer_launch.h"

#include <gtest/gtest.h>

#include "core/json/element_access.h"

namespace drav {
namespace {

TEST(GrokReviewerLaunchTest, SessionNewMetaIsNeverYoloAndAReviewerGetsItsProfile) {
  EXPECT_EQ(json::ElementOf(GrokReviewerLaunch::SessionNewMeta(false))->text(), R"({"yoloMode":false})");
  EXPECT_EQ(json::ElementOf(GrokReviewerLaunch::SessionNewMeta(true))->text(),
            R"({"yoloMode":false,"agentProfile":{"name":"drav-reviewer","description":"A read-only code reviewer )"
            R"(that reports through its result tool.","tools":["read_file","grep","list_dir","run_terminal_cmd"],)"
            R"("disallowedTools":["search_replace","write","Agent","web_search"]}})");
}

}  // namespace
}  // namespace drav
