/*
 * Pins the User-Agent text built from version, platform and surface, and which agent the service
 * registration ends up with.
 */
#include "core/http/client_agent.h"

#include <gtest/gtest.h>

#include "core/base/brindaval_version.h"
#include "core/base/service_collection.h"
#include "core/http/brindaval_http_services.h"

namespace drav {
namespace {

TEST(ClientAgentTest, NamesVersionPlatformAndSurface) {
  EXPECT_EQ(ClientAgent::Format("1.2.3", "linux", "x64", ClientSurface::kCli), "drav/1.2.3 (linux-x64; cli)");
  EXPECT_EQ(ClientAgent::Format("0.9", "macos", "arm64", ClientSurface::kDesktop), "drav/0.9 (macos-arm64; desktop)");
  const ClientAgent& cli = ClientAgent::For(ClientSurface::kCli);
  // Comparing addresses shows that repeated calls for a surface return the same object, not an
  // equal copy.
  EXPECT_EQ(&cli, &ClientAgent::For(ClientSurface::kCli));
  EXPECT_EQ(cli.UserAgent(), "drav/" + std::string(BrindavalVersion::Display(BrindavalVersion::Current())) + " (" +
                                 std::string(ClientAgent::OsName()) + "-" + std::string(ClientAgent::Architecture()) +
                                 "; cli)");
  // A version's build metadata follows a '+', so finding none shows that the display form leaves
  // it out.
  EXPECT_EQ(cli.UserAgent().find('+'), std::string::npos) << "no build metadata";
}

TEST(ClientAgentTest, TheCompositionRegistersTheCliAgentUnlessOneIsThere) {
  ServiceCollection services;
  BrindavalHttpServices::AddBrindavalForeignClients(services);
  EXPECT_EQ(services.Get<ClientAgent>()->Surface(), ClientSurface::kCli);

  ServiceCollection desktop;
  // Must come before the registration call, which adds the CLI agent only when no agent is present
  // and so leaves this one in place.
  desktop.AddInstance(MakeShared<ClientAgent>(ClientSurface::kDesktop));
  BrindavalHttpServices::AddBrindavalForeignClients(desktop);
  EXPECT_EQ(desktop.Get<ClientAgent>()->Surface(), ClientSurface::kDesktop);
}

}  // namespace
}  // namespace drav
