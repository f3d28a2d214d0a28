#include "core/fs/ancestor_chain.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/fs/path_exposure.h"
#include "tests/support/child_run.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::MakeDir;
using testing_support::MakeLink;
using testing_support::RunChild;
using testing_support::TempDir;

constexpr uid_t kAncestorOtherUid = 65534;

void SetAcl(const std::string& spec, const std::string& path) {
  testing_support::ChildResult result = RunChild({"/usr/bin/setfacl", "-m", spec, path});
  ASSERT_EQ(result.exit_code, 0) << "setfacl " << spec << ": " << result.stderr_text;
}

// A group id that /etc/group does not list.
gid_t UnlistedGroupId() {
  gid_t gid = 54321;
  while (::getgrgid(gid) != nullptr) ++gid;
  return gid;
}

TEST(AncestorChainTest, PrivateTreeUnderStickyTemporaryDirectoryPasses) {
  TempDir dir;
  MakeDir(dir / "shared", 01777);
  MakeDir(dir / "shared/root", 0700);
  EXPECT_EQ(AncestorChain::Violation(dir / "shared/root"), std::nullopt);
}

TEST(AncestorChainTest, ModeAndOwnerRules) {
  struct Case {
    const char* name;
    mode_t mode;
    std::optional<uid_t> owner;  // chown of the middle directory
    std::string expected;         // after the middle directory's quoted path; empty: private
  };
  const Case cases[] = {
      {"world-writable", 0777, std::nullopt, " is writable by others and not sticky"},
      {"world-writable and sticky", 01777, std::nullopt, ""},
      {"owned by another user", 0755, kAncestorOtherUid, " is owned by uid 65534"},
      {"owned by root", 0755, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string middle = dir / "middle";
    MakeDir(middle, c.mode);
    MakeDir(middle + "/root", 0700);
    if (c.owner) ASSERT_EQ(::chown(middle.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
    std::optional<std::string> violation = AncestorChain::Violation(middle + "/root");
    if (c.expected.empty()) {
      EXPECT_EQ(violation, std::nullopt);
    } else {
      EXPECT_EQ(violation, "'" + middle + "'" + c.expected);
    }
  }
}

TEST(AncestorChainTest, LinksOnTheWayAreJudgedByTheirOwner) {
  TempDir dir;
  MakeDir(dir / "real", 0700);
  MakeLink(dir / "real", dir / "via");
  EXPECT_EQ(AncestorChain::Violation(dir / "via"), std::nullopt);
  ASSERT_EQ(::lchown((dir / "via").c_str(), kAncestorOtherUid, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(AncestorChain::Violation(dir / "via"), "the link '" + (dir / "via") + "' is owned by uid 65534");
}

TEST(AncestorChainTest, MissingAncestorRefuses) {
  TempDir dir;
  MakeLink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(AncestorChain::Violation(dir / "dangling").has_value());
  EXPECT_TRUE(AncestorChain::Violation(dir / "absent/root").has_value());
}

TEST(AncestorChainTest, AccessListEntriesThatGrantWriteRefuse) {
  const std::string other_user = FileOwner::UserName(kAncestorOtherUid);
  const std::string other_group = FileOwner::GroupName(kAncestorOtherUid);
  struct Case {
    const char* acl;
    std::string expected;  // after "'<middle>'"; empty: private
  };
  const Case cases[] = {
      {"u:65534:rwx", ": its ACL allows user:" + other_user + " write"},
      {"u:65534:-w-", ": its ACL allows user:" + other_user + " write"},
      {"g:65534:rwx", ": its ACL allows group:" + other_group + " write"},
      {"u:65534:r-x", ""},
      {"g:65534:r-x", ""},
      // Root's entry is no one else's write; the mask is kept off the group
      // bits, which would otherwise show the directory as group-writable.
      {"u:root:rwx,m::r-x", ""},
      {"u:root:rwx",
       " is writable by its group and not sticky, and has an extended ACL, so its mode does not say who can write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acl);
    TempDir dir;
    const std::string middle = dir / "middle";
    MakeDir(middle, 0700);
    MakeDir(middle + "/root", 0700);
    SetAcl(c.acl, middle);
    std::optional<std::string> violation = AncestorChain::Violation(middle + "/root");
    if (c.expected.empty()) {
      EXPECT_EQ(violation, std::nullopt);
    } else {
      EXPECT_EQ(violation, "'" + middle + "'" + c.expected);
    }
  }
}

TEST(AncestorChainTest, ExtendedAccessListMark) {
  TempDir dir;
  MakeDir(dir / "plain", 0755);
  MakeDir(dir / "named", 0755);
  SetAcl("u:65534:r-x", dir / "named");
  MakeDir(dir / "mask", 0755);
  SetAcl("m::r-x", dir / "mask");
  EXPECT_EQ(DirectoryAcl::HasExtended(dir / "plain"), false);
  EXPECT_EQ(DirectoryAcl::HasExtended(dir / "named"), true);
  EXPECT_EQ(DirectoryAcl::HasExtended(dir / "mask"), true);
  EXPECT_EQ(DirectoryAcl::HasExtended(dir / "missing"), std::nullopt);
  EXPECT_EQ(DirectoryAcl::AncestorViolation(dir / "missing"), "the ACL of '" + (dir / "missing") + "' cannot be read");
}

TEST(AncestorChainTest, GroupWritableDirectoryIsJudgedByItsGroup) {
  TempDir dir;
  const std::string middle = dir / "middle";
  MakeDir(middle, 0775);
  MakeDir(middle + "/root", 0700);
  const gid_t gid = UnlistedGroupId();
  ASSERT_EQ(::chown(middle.c_str(), static_cast<uid_t>(-1), gid), 0);
  EXPECT_EQ(AncestorChain::Violation(middle + "/root"), "'" + middle + "' is writable by group " + std::to_string(gid) +
                                                              " and not sticky: /etc/group does not list it");
}

TEST(SoleMemberGroupTest, Membership) {
  const std::string passwd =
      "# local accounts\n"
      "root:x:0:0:root:/root:/bin/sh\n"
      "me:x:1000:1000:Me:/home/me:/bin/sh\n"
      "\n"
      "bob:x:1001:1001:Bob:/home/bob:/bin/sh\n";
  struct Case {
    const char* name;
    gid_t gid;
    std::optional<std::string> group;
    std::optional<std::string> passwd;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"only member", 2000, "staff:x:2000:me\n", passwd, std::nullopt},
      {"member listed twice, spaces", 2000, "staff:x:2000: me , ,me\n", passwd, std::nullopt},
      {"primary group, no members", 1000, "me:x:1000:\n", passwd, std::nullopt},
      {"second member", 2000, "staff:x:2000:me,bob\n", passwd, "'bob' is a member"},
      {"member on a second line of that gid", 2000, "staff:x:2000:me\nstaff2:x:2000:carol\n", passwd,
       "'carol' is a member"},
      {"another account's primary group", 1001, "bob:x:1001:me\n", passwd, "account 'bob' has it as its primary group"},
      {"not listed", 3000, "staff:x:2000:me\n", passwd, "/etc/group does not list it"},
      {"listed without the user", 2000, "staff:x:2000:\n", passwd, "this user is not shown to be in it"},
      {"no group file", 2000, std::nullopt, passwd, "/etc/group cannot be read"},
      {"no passwd file", 2000, "staff:x:2000:me\n", std::nullopt, "/etc/passwd cannot be read"},
      {"passwd line of six fields", 2000, "staff:x:2000:me\n", passwd + "eve:x:1002:1002:Eve:/home/eve\n",
       "/etc/passwd has a line that cannot be read as a local account"},
      {"passwd netgroup line", 2000, "staff:x:2000:me\n", passwd + "+eve:x:1002:1002:Eve:/home/eve:/bin/sh\n",
       "/etc/passwd has a line that cannot be read as a local account"},
      {"passwd uid not digits", 2000, "staff:x:2000:me\n", passwd + "eve:x:1o02:1002:Eve:/home/eve:/bin/sh\n",
       "/etc/passwd has a line that cannot be read as a local account"},
      {"group line of three fields", 2000, "staff:x:2000:me\nodd:x:9\n", passwd,
       "/etc/group has a line that cannot be read as a local group"},
      {"group netgroup line", 2000, "staff:x:2000:me\n-odd:x:9:\n", passwd,
       "/etc/group has a line that cannot be read as a local group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SoleMemberGroup::Violation(c.gid, 1000, c.group, c.passwd), c.expected);
  }
}

}  // namespace
}  // namespace drav
