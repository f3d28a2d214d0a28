#include "daemon/acp/runtime/kiro/kiro_mcp_surface_monitor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/harness/kiro/kiro_protocol_names.h"
#include "core/json/json.h"
#include "daemon/acp/vendor_tables/acp_vendor_table.h"

namespace drav {
namespace {

AcpMcpServerSpec InjectedServer(std::string name) {
  AcpMcpServerSpec server;
  server.name = std::move(name);
  return server;
}

AcpNotification KiroNotification(std::string_view method, std::optional<std::string_view> params) {
  AcpNotification notification;
  notification.method = std::string(method);
  if (params) notification.params = *json::ParseElement(*params);
  return notification;
}

AcpNotification KiroInitialized(const std::string& server) {
  return KiroNotification(KiroProtocolNames::kMcpServerInitializedMethod,
                          R"({"sessionId":"s","serverName":")" + server + R"("})");
}

AcpNotification KiroInitFailed(const std::string& server) {
  return KiroNotification(KiroProtocolNames::kMcpServerInitFailureMethod,
                          R"({"sessionId":"s","serverName":")" + server + R"("})");
}

TEST(KiroMcpSurfaceMonitorTest, OnlyAKiroReviewerWithInjectedServersIsWatched) {
  const LaunchIdentity identity = LaunchIdentity::ForLaunch(true);
  const std::vector<AcpMcpServerSpec> servers = {InjectedServer(identity.ResultChannelWireName())};
  const std::vector<AcpMcpServerSpec> none;
  EXPECT_NE(KiroMcpSurfaceMonitor::For(AcpVendorDescriptors::Kiro(), true, &servers, &identity), nullptr);
  EXPECT_EQ(KiroMcpSurfaceMonitor::For(AcpVendorDescriptors::Kiro(), false, &servers, &identity), nullptr);
  EXPECT_EQ(KiroMcpSurfaceMonitor::For(AcpVendorDescriptors::Kiro(), true, &none, &identity), nullptr);
  EXPECT_EQ(KiroMcpSurfaceMonitor::For(AcpVendorDescriptors::Kiro(), true, nullptr, &identity), nullptr);
  EXPECT_EQ(KiroMcpSurfaceMonitor::For(AcpVendorDescriptors::Kiro(), true, &servers, nullptr), nullptr);
  EXPECT_EQ(KiroMcpSurfaceMonitor::For(AcpVendorDescriptors::Grok(), true, &servers, &identity), nullptr);
}

// The injected servers may start; another server starting is the violation,
// and it stays the first one; the result channel failing is one, any other
// server failing is not; what is not one of the two notifications with a
// server name is ignored.
TEST(KiroMcpSurfaceMonitorTest, TheFirstViolationOfTheSurfaceIsKept) {
  const LaunchIdentity identity = LaunchIdentity::ForLaunch(true);
  const std::string channel = identity.ResultChannelWireName();
  const std::string review = identity.AllowlistWireName("drav-review");
  const std::vector<AcpMcpServerSpec> servers = {InjectedServer(channel), InjectedServer(review)};
  auto monitor = KiroMcpSurfaceMonitor::For(AcpVendorDescriptors::Kiro(), true, &servers, &identity);
  ASSERT_NE(monitor, nullptr);

  for (const AcpNotification& quiet :
       {KiroInitialized(channel), KiroInitialized(review), KiroInitFailed(review), KiroInitialized(""),
        KiroNotification(KiroProtocolNames::kMcpServerInitializedMethod, std::nullopt),
        KiroNotification(KiroProtocolNames::kMcpServerInitializedMethod, R"({"serverName":7})"),
        KiroNotification("session/update", R"({"serverName":"github"})"),
        KiroNotification("_kiro.dev/commands/available", R"({"serverName":"github"})")}) {
    EXPECT_EQ(monitor->Observe(quiet), std::nullopt) << quiet.method.value_or("");
  }
  EXPECT_EQ(monitor->Violation(), std::nullopt);

  const std::string unexpected =
      "kiro_reviewer_mcp_surface_unexpected: MCP server 'github' initialized but is not one this launch injected. The "
      "reviewer's callable surface must be exactly the injected set, so the isolated KIRO_HOME is no longer "
      "suppressing the operator's global servers.";
  EXPECT_EQ(monitor->Observe(KiroInitialized("github")), unexpected);
  EXPECT_EQ(monitor->Observe(KiroInitFailed(channel)), unexpected);
  EXPECT_EQ(monitor->Observe(KiroNotification("session/update", "{}")), unexpected);
  EXPECT_EQ(monitor->Violation(), unexpected);

  auto fresh = KiroMcpSurfaceMonitor::For(AcpVendorDescriptors::Kiro(), true, &servers, &identity);
  const std::optional<std::string> unavailable = fresh->Observe(KiroInitFailed(channel));
  ASSERT_TRUE(unavailable);
  EXPECT_TRUE(
      unavailable->starts_with("kiro_reviewer_result_channel_unavailable: the injected result channel failed "
                               "to start"))
      << *unavailable;
  EXPECT_EQ(fresh->Observe(KiroInitialized("github")), unavailable);
}

}  // namespace
}  // namespace drav
