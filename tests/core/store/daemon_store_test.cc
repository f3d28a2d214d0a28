/*
 * Pins how a daemon's name becomes its paths: where the root comes from, how a name is reduced to
 * a file name, and which name each file gets. The other path methods build on the sanitised name,
 * so a change to Sanitize moves a daemon's files and can make two daemons share them. The length
 * check guards the socket paths, which have a limit that ordinary files do not.
 */
#include "core/store/daemon_store.h"

#include <gtest/gtest.h>

#include "core/base/sha256_hex.h"

namespace drav {
namespace {

TEST(DaemonStoreTest, RootComesFromTheVariableUnlessItIsEmpty) {
  struct Case {
    std::optional<std::string> daemons_dir;
    std::string expected_root;
  };
  // An empty variable counts as unset, but any other value is used as it stands: the spaces around
  // " relative/dir " stay and the path is not made absolute.
  const Case cases[] = {
      {std::nullopt, "/home/ada/.config/drav/daemons"},
      {"", "/home/ada/.config/drav/daemons"},
      {"/srv/daemons", "/srv/daemons"},
      {" relative/dir ", " relative/dir "},
  };
  for (const Case& c : cases) {
    DaemonStoreEnvironment environment{c.daemons_dir, UserHome{"/home/ada"}};
    EXPECT_EQ(DaemonStore::FromEnvironment(environment).Root(), c.expected_root);
  }
}

TEST(DaemonStoreTest, SanitizeGivesTheFileNameForm) {
  struct Case {
    std::string_view name;
    std::string expected;
  };
  // Names are trimmed and lower-cased, other characters become dashes, runs of dashes shrink to
  // one and dashes at the ends go. In "café bar" the é and the space become one dash, giving
  // "caf-bar". If nothing is left, a name with non-ASCII letters gets "daemon-" and ten digits of
  // its digest, and one such as "!!!" gets plain "daemon".
  const Case cases[] = {
      {"  My Laptop  ", "my-laptop"},
      {"a--b", "a-b"},
      {"Dev.Box_1", "dev.box_1"},
      {"\xC3\xA9", "daemon-" + Sha256Hex("\xC3\xA9").substr(0, 10)},  // only non-ASCII letters
      {" \xC3\x89 ", "daemon-" + Sha256Hex("\xC3\xA9").substr(0, 10)},  // trimmed and lower-cased alike
      {"\xE9\x96\x8B\xE7\x99\xBA", "daemon-" + Sha256Hex("\xE9\x96\x8B\xE7\x99\xBA").substr(0, 10)},
      {"", "daemon"},
      {"   ", "daemon"},
      {"---", "daemon"},
      {"!!!", "daemon"},
      {"-lead/trail-", "lead-trail"},
      {"caf\xC3\xA9 bar", "caf-bar"},
      {"\xC3\x89T\xC3\x89", "t"},  // "ÉTÉ": lower-cased letters outside a-z become dashes
      {".", "daemon"},              // would name the daemons directory itself
      {"..", "daemon"},             // or its parent
      {"...", "..."},
      {".hidden", ".hidden"},
  };
  for (const Case& c : cases) EXPECT_EQ(DaemonStore::Sanitize(c.name), c.expected) << c.name;
}

// Two daemons named only in another script once shared one set of files, so
// the second was refused as "already running".
TEST(DaemonStoreTest, NamesOnlyOutsideAsciiGetDistinctFiles) {
  DaemonStore store("/run/d");
  EXPECT_NE(store.File("\xD1\x80\xD0\xB0\xD0\xB1", DaemonFileKind::kLock),
            store.File("\xE9\x96\x8B\xE7\x99\xBA", DaemonFileKind::kLock));
  // The digest suffix also keeps such a name apart from a daemon that is really called "daemon".
  EXPECT_NE(store.StateDirectory("\xD1\x80\xD0\xB0\xD0\xB1"), store.StateDirectory("daemon"));
}

TEST(DaemonStoreTest, RefusesANameWhoseSocketPathCannotBeBound) {
  DaemonStore store("/run/d");
  EXPECT_TRUE(store.CheckSocketPaths("work"));
  // "/run/d/" + name + "/steering.sock" is the longer path: 21 bytes besides the name.
  EXPECT_TRUE(store.CheckSocketPaths(std::string(107 - 21, 'n')));
  // One byte more than the name accepted above: 87 + 21 makes a path of 108 bytes. The Linux
  // socket address holds 108 including the terminating zero, so 107 is the longest path that fits.
  const std::string too_long(108 - 21, 'n');
  auto refused = store.CheckSocketPaths(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorReason::kInvalid);
  // The error's subject is the full path that does not fit, while the message quotes the name,
  // which is what the user can change.
  EXPECT_EQ(refused.error().subject, store.SteeringSocketPath(too_long));
  EXPECT_NE(refused.error().message.find("'" + too_long + "' is too long"), std::string::npos);
}

TEST(DaemonStoreTest, NamesEveryFileFromTheSanitisedName) {
  DaemonStore store("/run/d");
  struct Case {
    std::string actual;
    std::string_view expected;
  };
  // The files of the first group lie beside the state directory and share its stem; the others lie
  // inside it. The last row shows that a root with a trailing slash does not give a double one.
  const Case cases[] = {
      {store.File("Work Box", DaemonFileKind::kLock), "/run/d/work-box.lock"},
      {store.File("Work Box", DaemonFileKind::kPid), "/run/d/work-box.pid"},
      {store.File("Work Box", DaemonFileKind::kVersion), "/run/d/work-box.version"},
      {store.File("Work Box", DaemonFileKind::kRecording), "/run/d/work-box.recording"},
      {store.File("Work Box", DaemonFileKind::kSocket), "/run/d/work-box.sock"},
      {store.File("Work Box", DaemonFileKind::kHeartbeat), "/run/d/work-box.heartbeat"},
      {store.File("Work Box", DaemonFileKind::kRestartPending), "/run/d/work-box.restart-pending"},
      {store.StateDirectory("Work Box"), "/run/d/work-box"},
      {store.SteeringSocketPath("Work Box"), "/run/d/work-box/steering.sock"},
      {store.SteeringAttachmentsPath("Work Box"), "/run/d/work-box/steering-attachments.json"},
      {store.BootRefusalPath("Work Box"), "/run/d/work-box/boot-refusal.json"},
      {store.RetiringMarkerPath("Work Box"), "/run/d/work-box/retiring.json"},
      {store.ResumeDirectory("Work Box"), "/run/d/work-box/resume"},
      // Names of only disallowed characters share the unnamed daemon's files.
      {store.File("***", DaemonFileKind::kLock), "/run/d/daemon.lock"},
      {DaemonStore("/run/d/").File("x", DaemonFileKind::kPid), "/run/d/x.pid"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
}  // namespace drav
