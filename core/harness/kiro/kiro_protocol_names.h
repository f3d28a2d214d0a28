#pragma once

// The names kiro-cli gives its own ACP extensions: the two MCP server
// events of Kiro's ACP documentation, spelt as kiro-cli sends them and as
// its own bundled terminal client reads them. Both notifications carry the
// session and the server they concern: {"sessionId", "serverName"}; a
// failure adds an "error".

#include <string_view>

namespace drav {

struct KiroProtocolNames {
  // An MCP server of the session started and its tools are available.
  static constexpr std::string_view kMcpServerInitializedMethod = "_kiro.dev/mcp/server_initialized";
  // An MCP server of the session failed to start.
  static constexpr std::string_view kMcpServerInitFailureMethod = "_kiro.dev/mcp/server_init_failure";
};

}  // namespace drav
