#pragma once

// Passwords that programs take as options.
//
// LongOptionSecretRx: any long option whose name ends in a secret word
// (`--password`, `--db-password`, `--api-key`, `--client-secret`,
// `--auth-token`), for every program, with its value after `=` or after
// blanks, quoted or bare. An option that names where the secret is kept
// (`--password-file`, `--token-stdin`) ends in another word and stays, as
// do `--no-password` and a next word that is another option.
//
// ProgramOptionSecretRx: the short and single-dash options of
// kProgramPasswordOptions (the programs' own manuals say which option takes
// the password and how: as the next word, joined to the option, after a
// `pass:` prefix, or after the user name and a separator), `htpasswd`'s
// batch mode (the third word after `-b`), `aws configure set` of a name
// that holds a secret word, and the word echoed into `sudo -S`.
//
// Both replace the value only, and leave a value that is held elsewhere: a
// variable, a command substitution or a template (`$PW`, `${PW}`,
// `$(cat f)`, a backquoted command, `{{ pw }}`), or one already redacted.

#include <array>
#include <span>
#include <string>

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

// How a program's option carries the password.
enum class OptionValueForm : uint8_t {
  kNextWord,     // `-w PASSWORD`
  kJoined,       // `-pPASSWORD`
  kAfterPrefix,  // `-passin pass:PASSWORD` (`part` is the prefix)
  kAfterUser,    // `-U user%PASSWORD` (`part` is the separator)
};

struct ProgramOption {
  constexpr ProgramOption() = default;
  constexpr ProgramOption(std::string_view o, OptionValueForm f = OptionValueForm::kNextWord, std::string_view p = {})
      : option(o), form(f), part(p) {}

  std::string_view option;
  OptionValueForm form = OptionValueForm::kNextWord;
  std::string_view part;
};

// One program (and the subcommand words its password options need) and its
// password options, tried in order at each word of the command.
struct ProgramPasswordOptions {
  std::string_view program;
  std::array<std::string_view, 2> subcommands;
  std::array<ProgramOption, 4> options;
};

extern const std::span<const ProgramPasswordOptions> kProgramPasswordOptions;

class LongOptionSecretRx : public SecretPattern {
 public:
  static const std::string& Pattern();
  explicit LongOptionSecretRx(std::chrono::milliseconds timeout) : SecretPattern(Pattern(), false, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

class ProgramOptionSecretRx : public SecretPattern {
 public:
  static const std::string& Pattern();
  explicit ProgramOptionSecretRx(std::chrono::milliseconds timeout) : SecretPattern(Pattern(), false, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
