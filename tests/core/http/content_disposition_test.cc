#include "core/http/content_disposition.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(ContentDispositionTest, TheSuggestedNameIsTheExtendedValueElseThePlainOne) {
  struct Case {
    std::string header;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"attachment; filename=\"report.txt\"", "report.txt"},
      {"attachment; filename=report.txt", "report.txt"},
      {"attachment; filename=\"a;b.txt\"; size=3", "a;b.txt"},
      // The extended value wins, wherever it stands.
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''%C3%A9t%C3%A9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      {"attachment; filename*=iso-8859-1'en'%E9t%E9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      // Undecodable extended values count as absent.
      {"attachment; filename*=UTF-8''%ZZ.txt; filename=\"fallback.txt\"", "fallback.txt"},
      {"attachment; filename*=UTF-8''%FF.txt; filename=\"fallback.txt\"", "fallback.txt"},
      {"attachment; filename*=koi8-r''abc; filename=\"fallback.txt\"", "fallback.txt"},
      // Encoded words, and quotes on one side only.
      {"attachment; filename=\"=?UTF-8?B?w6l0w6kudHh0?=\"", "\xC3\xA9t\xC3\xA9.txt"},
      {"attachment; filename==?UTF-8?Q?=C3=A9t=C3=A9_x.txt?=", "\xC3\xA9t\xC3\xA9 x.txt"},
      {"attachment; filename=\"\"notes.md", "notes.md"},
      // Returned as sent: the caller keeps the last path component.
      {"attachment; filename=\"../../passwd\"", "../../passwd"},
      {"attachment", std::nullopt},
      {"inline; name=\"x\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(ContentDispositionFileName(c.header), c.name);
  }
}

}  // namespace
}  // namespace drav
