/*
 * Runs the control tool as a child process and reads an agent's state from the JSON in its status
 * output. The status query goes through RunCtl, so it blocks until the tool ends or its time limit
 * kills it.
 */
#include "tests/support/daemon_ctl.h"

#include <string_view>

#include <boost/json.hpp>

#include "tests/support/binary_paths.h"

namespace drav::testing_support {

ChildResult RunCtl(const std::string& socket, const std::vector<std::string>& args) {
  std::vector<std::string> argv{DRAV_CTL_BINARY, socket};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunChild(argv, {.timeout = std::chrono::seconds(60)});
}

std::optional<bool> CtlAgentAwaitingInput(const std::string& socket, const std::string& agent_id) {
  const ChildResult status = RunCtl(socket, {"status"});
  // Text before the first brace is skipped; the rest must parse as one JSON value.
  const size_t body = status.stdout_text.find('{');
  if (status.exit_code != 0 || body == std::string::npos) return std::nullopt;
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(std::string_view(status.stdout_text).substr(body), error);
  if (error || !value.is_object()) return std::nullopt;
  const boost::json::value* agents = value.as_object().if_contains("agents");
  if (agents == nullptr || !agents->is_array()) return std::nullopt;
  for (const boost::json::value& agent : agents->as_array()) {
    const boost::json::object& row = agent.as_object();
    const boost::json::value* id = row.if_contains("id");
    if (id == nullptr || !id->is_string() || id->as_string() != agent_id) continue;
    const boost::json::value* awaiting = row.if_contains("awaiting_input");
    // A listed agent whose field is missing or not a boolean counts as not waiting; none is kept
    // for an unreadable status or an unlisted agent.
    return awaiting != nullptr && awaiting->is_bool() && awaiting->as_bool();
  }
  return std::nullopt;
}

}  // namespace drav::testing_support
