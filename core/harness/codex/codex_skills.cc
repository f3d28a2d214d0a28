/*
 * Turns a skill listing into agent commands. Extract looks under two member names in turn and
 * opens groups one level deep, while Add decides for each candidate whether it becomes a command.
 */
#include "core/harness/codex/codex_skills.h"

#include "core/base/unicode_space.h"
#include "core/json/element_access.h"

namespace drav {

std::vector<HostedAgentCommand> CodexSkills::Extract(const json::JsonElement& result) {
  std::vector<HostedAgentCommand> commands;
  for (std::string_view name : {"data", "skills"}) {
    const std::optional<json::JsonElement> member = json::MemberOf(result, name);
    const std::optional<std::vector<json::JsonElement>> elements =
        member ? json::ArrayOf(*member) : std::nullopt;
    if (!elements) continue;
    for (const json::JsonElement& element : *elements) {
      if (element.kind() != json::JsonElement::Kind::kObject) continue;
      // An element with its own "skills" array is a group and is not a skill itself, so an empty
      // group adds nothing.
      const std::optional<json::JsonElement> group = json::MemberOf(element, "skills");
      if (const std::optional<std::vector<json::JsonElement>> skills = group ? json::ArrayOf(*group) : std::nullopt) {
        for (const json::JsonElement& skill : *skills) Add(commands, skill);
      } else {
        Add(commands, element);
      }
    }
    // The second name is a fallback: "skills" is read only when "data" gave no command, even if
    // "data" held elements that Add turned down.
    if (!commands.empty()) break;
  }
  return commands;
}

void CodexSkills::Add(std::vector<HostedAgentCommand>& commands, const json::JsonElement& skill) {
  if (skill.kind() != json::JsonElement::Kind::kObject) return;
  // A skill without an "enabled" member is kept.
  if (const std::optional<json::JsonElement> enabled = json::MemberOf(skill, "enabled");
      enabled && json::BoolOf(*enabled) == false) {
    return;
  }
  std::optional<std::string> name = json::StringMemberOf(skill, "name");
  if (!name || IsBlankText(*name)) return;
  std::optional<std::string> description = json::StringMemberOf(skill, "description");
  if (description && IsBlankText(*description)) description.reset();
  commands.push_back(HostedAgentCommand{.name = std::move(name), .description = std::move(description)});
}

}  // namespace drav
