#pragma once

// Records of an agent's life that travel both to the server and to local
// clients: a dialog read from an agent's terminal screen, and the slash
// commands an agent announced.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

// A dialog on an agent's terminal screen. Equal dialogs have equal texts
// (compared exactly) and the same option labels in the same order.
struct TerminalDialogDto {
  std::string heading;
  std::string body;  // the remaining paragraphs joined with line feeds
  std::vector<std::string> options;
  int32_t selected = 0;  // zero-based; -1 when no option is marked
  std::string screen;

  bool operator==(const TerminalDialogDto&) const = default;
  size_t Hash() const;

  static constexpr auto kJson = json::Record(
      "TerminalDialogDto", json::Member("heading", &TerminalDialogDto::heading),
      json::Member("body", &TerminalDialogDto::body), json::Member("options", &TerminalDialogDto::options),
      json::Member("selected", &TerminalDialogDto::selected), json::Member("screen", &TerminalDialogDto::screen));
};

// One slash command an agent announced.
struct HostedAgentCommand {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;

  bool operator==(const HostedAgentCommand&) const = default;

  static constexpr auto kJson = json::Record(
      "HostedAgentCommand", json::Member("name", &HostedAgentCommand::name),
      json::Member("description", &HostedAgentCommand::description),
      json::Member("argument_hint", &HostedAgentCommand::argument_hint));
};

}  // namespace drav
