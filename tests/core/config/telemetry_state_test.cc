#include "core/config/telemetry_state.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(TelemetryStateTest, StateFileWritesAndReadsTheSavedChoice) {
  struct Case {
    TelemetryStateFile state;
    std::string json;
  };
  const Case cases[] = {
      {{std::nullopt, false}, R"({"enabled":null,"notice_shown":false})"},
      {{true, true}, R"({"enabled":true,"notice_shown":true})"},
      {{false, true}, R"({"enabled":false,"notice_shown":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::Write(c.state).value(), c.json);
    EXPECT_EQ(json::Read<TelemetryStateFile>(c.json).value(), c.state) << c.json;
  }
  EXPECT_EQ(json::Read<TelemetryStateFile>("{}").value(), TelemetryStateFile{});
}

TEST(TelemetryStateTest, DeviceIdComparesExactly) {
  EXPECT_EQ(TelemetryDeviceIdFile{"a1b2"}, TelemetryDeviceIdFile{"a1b2"});
  EXPECT_NE(TelemetryDeviceIdFile{"a1b2"}, TelemetryDeviceIdFile{"A1B2"});
  EXPECT_EQ(json::Write(TelemetryDeviceIdFile{}).value(), R"({"id":null})");
  EXPECT_EQ(json::Read<TelemetryDeviceIdFile>(R"({"id":"a1b2"})").value(), TelemetryDeviceIdFile{"a1b2"});
}

}  // namespace
}  // namespace drav
