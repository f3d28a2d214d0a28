/*
 * Checks how an agent's five values become environment variables: one list holds the variables to
 * set, the other the names to leave out, and ApplyTo carries both out on an existing map. In each
 * case a name stands in exactly one of the two lists.
 */
#include "core/process/agent_environment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace drav {
namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

// A value of only spaces, tabs or line feeds counts as missing, just like an empty one. Blankness
// is only a test, not a trim: " a1 " keeps its spaces.
TEST(AgentEnvironmentTest, AMissingOrBlankValueLeavesItsVariableOut) {
  struct Case {
    const char* name;
    AgentEnvironment given;
    Variables variables;
    Names unset;
  };
  const AgentEnvironment all{.agent_id = "a1",
                             .daemon_id = "d1",
                             .daemon_epoch = "e1",
                             .server_url = "https://team.example",
                             .daemon_bridge_url = "http://127.0.0.1:7/a1"};
  const std::vector<Case> cases = {
      {"every value given",
       all,
       {{"DRAV_AGENT_ID", "a1"},
        {"DRAV_DAEMON_ID", "d1"},
        {"DRAV_DAEMON_EPOCH", "e1"},
        {"DRAV_URL", "https://team.example"},
        {"DRAV_DAEMON_URL", "http://127.0.0.1:7/a1"}},
       {}},
      {"none given", {}, {}, {"DRAV_AGENT_ID", "DRAV_DAEMON_ID", "DRAV_DAEMON_EPOCH", "DRAV_URL", "DRAV_DAEMON_URL"}},
      {"empty is missing",
       {.agent_id = "a1", .daemon_id = "", .daemon_epoch = "e1", .server_url = "", .daemon_bridge_url = ""},
       {{"DRAV_AGENT_ID", "a1"}, {"DRAV_DAEMON_EPOCH", "e1"}},
       {"DRAV_DAEMON_ID", "DRAV_URL", "DRAV_DAEMON_URL"}},
      {"white space is missing",
       {.agent_id = " ", .daemon_id = "d1", .daemon_epoch = "\t", .server_url = " \n", .daemon_bridge_url = "x"},
       {{"DRAV_DAEMON_ID", "d1"}, {"DRAV_DAEMON_URL", "x"}},
       {"DRAV_AGENT_ID", "DRAV_DAEMON_EPOCH", "DRAV_URL"}},
      {"a given value goes as it is",
       {.agent_id = " a1 "},
       {{"DRAV_AGENT_ID", " a1 "}},
       {"DRAV_DAEMON_ID", "DRAV_DAEMON_EPOCH", "DRAV_URL", "DRAV_DAEMON_URL"}},
  };
  for (const Case& c : cases) {
    // Both lists are vectors, so their order is checked too: agent, daemon, epoch, server, bridge.
    EXPECT_EQ(c.given.Variables(), c.variables) << c.name;
    EXPECT_EQ(c.given.Unset(), c.unset) << c.name;
  }
}

TEST(AgentEnvironmentTest, AppliedOverOurOwnEnvironmentNothingInheritedStays) {
  // All five names are inherited here, so each has to be overwritten or erased to pass. If missing
  // values were merely skipped, "another-daemon" would reach an agent that was given no daemon id.
  const std::map<std::string, std::string> inherited = {{"PATH", "/bin"},
                                                        {"DRAV_AGENT_ID", "another-agent"},
                                                        {"DRAV_DAEMON_ID", "another-daemon"},
                                                        {"DRAV_DAEMON_EPOCH", "another-run"},
                                                        {"DRAV_URL", ""},
                                                        {"DRAV_DAEMON_URL", "http://127.0.0.1:1/other"}};
  std::map<std::string, std::string> environment = inherited;
  // An empty daemon id and the two members not named here must act alike: their inherited entries
  // go. PATH is not one of the five names and stays.
  AgentEnvironment{.agent_id = "a1", .daemon_id = "", .server_url = "https://team.example"}.ApplyTo(environment);
  EXPECT_EQ(environment, (std::map<std::string, std::string>{
                             {"PATH", "/bin"}, {"DRAV_AGENT_ID", "a1"}, {"DRAV_URL", "https://team.example"}}));
}

}  // namespace
}  // namespace drav
