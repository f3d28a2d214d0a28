/*
 * Builds the JSON permission table for an OpenCode reviewer. Build starts from the shared headless
 * document, then sets the reading tools and one glob for each server to "allow". A server's name
 * is checked before its glob is set, and one bad name refuses the whole table.
 */
#include "daemon/acp/opencode/opencode_reviewer_permissions.h"

#include <array>
#include <string_view>

#include "core/base/ascii_text.h"
#include "core/harness/opencode/opencode_headless_config.h"
#include "core/json/element_access.h"

namespace drav {
namespace {

constexpr std::array<std::string_view, 4> kOpenCodeReviewerReadTools = {"read", "grep", "glob", "list"};

}  // namespace

bool OpenCodeReviewerPermissions::IsAdmissibleServerNameChar(char c) {
  // The ranges are spelled out so that the answer does not depend on the locale. Glob characters
  // such as "*" and "?" fall outside them.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

Result<std::string> OpenCodeReviewerPermissions::Build(const std::vector<AcpMcpServerSpec>& servers) {
  const json::JsonElement allow = json::JsonElement::FromCanonicalText("\"allow\"");
  json::JsonObject table = OpenCodeHeadlessConfig::PermissionDocument();
  // Set after the base document is loaded, so that these entries apply on top of its denials.
  for (std::string_view tool : kOpenCodeReviewerReadTools) table.Set(tool, allow);
  for (const AcpMcpServerSpec& server : servers) {
    const std::string name = server.name.value_or("");
    // A name of blanks counts as missing and gets this message, not the one about characters.
    if (TrimAscii(name).empty()) {
      return Error::Make(ErrorReason::kInvalidOperation,
                         "opencode_reviewer_permission_unnamed_server: an injected MCP server has no wire name, so its "
                         "flattened tool names cannot be admitted. Refusing rather than launching a reviewer that "
                         "cannot reach its own result channel.");
    }
    for (char c : name) {
      if (IsAdmissibleServerNameChar(c)) continue;
      return Error::Make(ErrorReason::kInvalidOperation,
                         "opencode_reviewer_permission_unsafe_server_name: injected MCP server '" + name +
                             "' contains a character outside [A-Za-z0-9._-], so interpolating it into a permission "
                             "glob could widen the reviewer's tool surface beyond that server. Refusing the launch.");
    }
    // The underscore ends the server's part of the name: the server "ab" gives "ab_*", which
    // matches "ab_x" but not "abc_x".
    table.Set(name + "_*", allow);
  }
  return std::string(json::ElementOf(table).value_or(json::JsonElement()).text());
}

}  // namespace drav
