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
#include "tests/support/test_dependencies.h"

namespace drav {
namespace {

using testing_support::MakeDir;
using testing_support::MakeLink;
using testing_support::RunChild;
using testing_support::TempDir;

// A user other than root and the one running the test (nobody, unless the
// test runs as nobody); it need not exist.
uid_t OtherUid() { return ::geteuid() == 65534 ? 65533 : 65534; }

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

// The violation of "<dir>/middle/root" once the middle directory has `mode`
// (and `owner`), after the middle directory's quoted path; empty: private.
std::string MiddleViolation(const TempDir& dir, mode_t mode, std::optional<uid_t> owner) {
  const std::string middle = dir / "middle";
  MakeDir(middle, mode);
  MakeDir(middle + "/root", 0700);
  if (owner) EXPECT_EQ(::chown(middle.c_str(), *owner, static_cast<gid_t>(-1)), 0);
  const std::optional<std::string> violation = AncestorChain::Violation(middle + "/root");
  if (!violation) return {};
  const std::string quoted = "'" + middle + "'";
  return violation->starts_with(quoted) ? violation->substr(quoted.size()) : *violation;
}

TEST(AncestorChainTest, ModeRules) {
  TempDir writable;
  EXPECT_EQ(MiddleViolation(writable, 0777, std::nullopt), " is writable by others and not sticky");
  TempDir sticky;
  EXPECT_EQ(MiddleViolation(sticky, 01777, std::nullopt), "");
}

TEST(AncestorChainTest, OwnerRulesAsRoot) {
  DRAV_NEEDS_ROOT("it gives a folder to another user");
  TempDir other;
  EXPECT_EQ(MiddleViolation(other, 0755, OtherUid()), " is owned by uid " + std::to_string(OtherUid()));
  TempDir root;
  EXPECT_EQ(MiddleViolation(root, 0755, 0), "");
}

TEST(AncestorChainTest, LinksOnTheWayAreJudgedByTheirOwnerAsRoot) {
  DRAV_NEEDS_ROOT("it gives a link to another user");
  TempDir dir;
  MakeDir(dir / "real", 0700);
  MakeLink(dir / "real", dir / "via");
  EXPECT_EQ(AncestorChain::Violation(dir / "via"), std::nullopt);
  ASSERT_EQ(::lchown((dir / "via").c_str(), OtherUid(), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(AncestorChain::Violation(dir / "via"),
            "the link '" + (dir / "via") + "' is owned by uid " + std::to_string(OtherUid()));
}

TEST(AncestorChainTest, MissingAncestorRefuses) {
  TempDir dir;
  MakeLink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(AncestorChain::Violation(dir / "dangling").has_value());
  EXPECT_TRUE(AncestorChain::Violation(dir / "absent/root").has_value());
}

TEST(AncestorChainTest, AccessListEntriesThatGrantWriteRefuse) {
  // Named when the machine lists them, by number otherwise.
  const std::string other = std::to_string(OtherUid());
  const std::string other_user = FileOwner::UserName(OtherUid());
  const std::string other_group = FileOwner::GroupName(OtherUid());
  // The directory is in the user's own group, which is the user's alone or
  // shared (nobody's nogroup is the primary group of other accounts).
  const std::optional<std::string> shared_group = SoleMemberGroup::Violation(
      ::getegid(), ::geteuid(), testing_support::ReadText("/etc/group"), testing_support::ReadText("/etc/passwd"));
  struct Case {
    std::string acl;
    std::string expected;  // after "'<middle>'"; empty: private
  };
  const Case cases[] = {
      {"u:" + other + ":rwx", ": its ACL allows user:" + other_user + " write"},
      {"u:" + other + ":-w-", ": its ACL allows user:" + other_user + " write"},
      {"g:" + other + ":rwx", ": its ACL allows group:" + other_group + " write"},
      {"u:" + other + ":r-x", ""},
      {"g:" + other + ":r-x", ""},
      // Root's entry is no one else's write; the mask is kept off the group
      // bits, which would otherwise show the directory as group-writable.
      {"u:root:rwx,m::r-x", ""},
      {"u:root:rwx",
       shared_group ? " is writable by group " + std::to_string(::getegid()) + " and not sticky: " + *shared_group
                    : " is writable by its group and not sticky, and has an extended ACL, so its mode does not say who "
                      "can write"},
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

TEST(AncestorChainTest, GroupWritableDirectoryIsJudgedByItsGroupAsRoot) {
  DRAV_NEEDS_ROOT("it gives a folder to a group it is not in");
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
