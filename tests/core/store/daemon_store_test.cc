#include "core/store/daemon_store.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(DaemonStoreTest, RootComesFromTheVariableUnlessItIsEmpty) {
  struct Case {
    std::optional<std::string> daemons_dir;
    std::string expected_root;
  };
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
    std::string_view expected;
  };
  const Case cases[] = {
      {"  My Laptop  ", "my-laptop"},
      {"a--b", "a-b"},
      {"Dev.Box_1", "dev.box_1"},
      {"\xC3\xA9", "daemon"},  // one accented letter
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

TEST(DaemonStoreTest, NamesEveryFileFromTheSanitisedName) {
  DaemonStore store("/run/d");
  struct Case {
    std::string actual;
    std::string_view expected;
  };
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
