/*
 * Checks the JSON marker that records why a daemon refused to start. The tests write it through a
 * store rooted in a temporary directory and read it back as raw text, to pin the exact format, or
 * as a parsed record. Writing and deleting report no result, so their outcome is judged by the
 * files left in the directory.
 */
#include "core/store/boot_refusal_marker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/runtime_test_files.h"

#include "tests/support/manual_clock.h"

namespace drav {
namespace {

using testing_support::ManualClock;

using testing_support::ListNames;
using testing_support::ReadText;
using testing_support::TempDir;


class BootRefusalMarkerTest : public ::testing::Test {
 protected:
  // The state directory is made by hand because TryWrite does not create it, which the last test
  // relies on.
  void SetUp() override { ASSERT_EQ(::mkdir(store_.StateDirectory(kName).c_str(), 0700), 0); }

  static constexpr std::string_view kName = "Work Box";
  TempDir temp_;
  // Built from temp_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  DaemonStore store_{temp_.path()};
  // Milliseconds since the epoch; 1,714,554,303,042 is the 2024-05-01T09:05:03.042 of the expected
  // text.
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'714'554'303'042))};
};

TEST_F(BootRefusalMarkerTest, WritesEveryMemberWithTheNameUnchanged) {
  BootRefusalMarker::TryWrite(store_, kName, "server_expectation_mismatch", std::nullopt, "https://a.example",
                              "inst-1", std::nullopt, clock_);
  const std::string path = store_.BootRefusalPath(kName);
  // Only the path uses the sanitised "work-box"; the JSON keeps "Work Box" as given.
  EXPECT_EQ(path, temp_ / "work-box/boot-refusal.json");
  EXPECT_EQ(ReadText(path), R"({"schema":1,"daemon_name":"Work Box","token":"server_expectation_mismatch",)"
                            R"("expectation":null,"resolved":"https://a.example","pid":)" +
                                std::to_string(::getpid()) +
                                R"(,"instance_id":"inst-1","attempt_id":null,)"
                                R"("timestamp":"2024-05-01T09:05:03.042+00:00"})");
}

TEST_F(BootRefusalMarkerTest, ASecondRefusalReplacesTheFirst) {
  BootRefusalMarker::TryWrite(store_, kName, "consent_seed_invalid", std::nullopt, std::nullopt, std::nullopt,
                              "attempt-1", clock_);
  BootRefusalMarker::TryWrite(store_, kName, "consent_seed_unwritable", "https://x", std::nullopt, std::nullopt,
                              "attempt-2", clock_);
  auto record = json::Read<BootRefusalRecord>(ReadText(store_.BootRefusalPath(kName)));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->token, "consent_seed_unwritable");
  EXPECT_EQ(record->attempt_id, "attempt-2");
  EXPECT_EQ(record->expectation, "https://x");
  // The full listing also shows that replacing the marker leaves no temporary file behind.
  EXPECT_EQ(ListNames(store_.StateDirectory(kName)), std::vector<std::string>{"boot-refusal.json"});
}

TEST_F(BootRefusalMarkerTest, ReadingRequiresNameAndToken) {
  // The daemon name is present but the token is not, and that alone must make the read fail.
  auto record = json::Read<BootRefusalRecord>(R"({"schema":1,"daemon_name":"w","pid":3})");
  EXPECT_FALSE(record.has_value());
}

TEST_F(BootRefusalMarkerTest, NeitherWriteNorDeleteEverFails) {
  BootRefusalMarker::TryDelete(store_, kName);  // nothing there
  BootRefusalMarker::TryWrite(store_, kName, "consent_seed_invalid", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, clock_);
  BootRefusalMarker::TryDelete(store_, kName);
  EXPECT_EQ(ListNames(store_.StateDirectory(kName)), std::vector<std::string>{});

  // No state directory: the refusal goes on without a marker.
  BootRefusalMarker::TryWrite(store_, "other", "consent_seed_invalid", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, clock_);
  // The listing shows that no "other" directory was created for the marker.
  EXPECT_EQ(ListNames(temp_.path()), std::vector<std::string>{"work-box"});
}

}  // namespace
}  // namespace drav
