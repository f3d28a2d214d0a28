#pragma once

// Whether one shell command line creates a pull request with the GitHub
// command-line program (`gh pr create`) such that the pull request's address
// ends up as the last line of the command's output, and which repository
// the command targets. The line is split into simple commands the way a
// POSIX shell would (quotes, escapes, substitutions, redirections,
// here-documents); shell wrappers (`bash -lc '…'`), a captured and echoed
// variable, and a final `tail`/`head` of at least two lines are seen
// through. Most commands are turned away by two substring tests before any
// parsing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

struct PrCreateCommand {
  struct Match {
    // The value of --repo / -R when given (the last one wins).
    std::optional<std::string> repository_target;
    // The output passes through a line filter (`| tail -n 3`).
    bool through_filter = false;
    bool operator==(const Match&) const = default;
  };

  // One simple command of a parsed line.
  struct ShellCommand {
    // After quote removal; redirections and their targets left out.
    std::vector<std::string> words;
    // Texts of $(…) and `…`, and a shell's -c script once searched.
    std::vector<std::string> substitutions;
    // The operator text before this command; empty for the first.
    std::string separator;
    bool redirects_output = false;
    bool reads_input = false;
    bool redirects_errors = false;
    bool operator==(const ShellCommand&) const = default;
  };

  static std::optional<Match> TryMatch(std::string_view command);
  // The target's last two "/"-parts (after trimming, trailing "/" and a
  // final ".git" removed) are the owner and repository, ignoring case.
  static bool RepoMatches(std::string_view target, std::string_view owner, std::string_view repo_name);

  static std::vector<ShellCommand> Scan(std::string_view text);
};

}  // namespace drav
