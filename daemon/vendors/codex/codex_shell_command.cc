#include "daemon/vendors/codex/codex_shell_command.h"

#include <array>

namespace drav::codex {

namespace {

constexpr std::array<std::string_view, 3> kShells = {"bash", "zsh", "sh"};
constexpr std::string_view kBarePunctuation = "@]_%+,-./=:";

}  // namespace

bool CodexShellCommand::IsBare(char32_t c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return kBarePunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::vector<std::string>> CodexShellCommand::Words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  size_t i = 0;
  while (i < command.size()) {
    const char c = command[i];
    if (c == ' ') {
      if (started) words.push_back(std::move(word));
      word.clear();
      started = false;
      ++i;
      continue;
    }
    started = true;
    if (c == '\'') {
      const size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < command.size()) {
        const char q = command[i];
        if (q == '"') {
          closed = true;
          ++i;
          break;
        }
        if (q == '$' || q == '`') return std::nullopt;
        if (q == '\\') {
          if (i + 1 >= command.size()) return std::nullopt;
          const char escaped = command[i + 1];
          if (escaped != '"' && escaped != '$' && escaped != '\\' && escaped != '`') return std::nullopt;
          word.push_back(escaped);
          i += 2;
          continue;
        }
        word.push_back(q);
        ++i;
      }
      if (!closed) return std::nullopt;
      continue;
    }
    // Bytes of a multi-byte UTF-8 character are all at or above 0x80, and
    // every such character is bare.
    if (!IsBare(static_cast<unsigned char>(c))) return std::nullopt;
    word.push_back(c);
    ++i;
  }
  if (started) words.push_back(std::move(word));
  return words;
}

std::string CodexShellCommand::Script(std::string_view command) {
  const std::optional<std::vector<std::string>> words = Words(command);
  if (!words || words->size() != 3) return std::string(command);
  const std::string& shell = (*words)[0];
  const std::string& flag = (*words)[1];
  const std::string& script = (*words)[2];
  if ((flag != "-c" && flag != "-lc") || script.empty()) return std::string(command);
  const size_t slash = shell.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(shell)
                                                           : std::string_view(shell).substr(slash + 1);
  for (std::string_view known : kShells) {
    if (name == known) return script;
  }
  return std::string(command);
}

}  // namespace drav::codex
