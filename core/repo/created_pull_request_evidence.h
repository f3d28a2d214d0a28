#pragma once

// The pull requests a recorded session's agent created, gathered line by
// line by its vendor's adapter and drained by the recorder after each line.
// A pull request counts when the creating command's output ends with its
// address on a line of its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/repo/created_pull_request.h"
#include "core/repo/pr_create_command.h"

namespace drav {

struct FoundPullRequest {
  CreatedPullRequest pr;
  // None when the adapter reports a creation without a tool call.
  std::optional<std::string> call_id;
  bool operator==(const FoundPullRequest&) const = default;
};

class CreatedPullRequestEvidence {
 public:
  // How many calls whose result has not come wait at once; the oldest goes
  // first when more arrive.
  static constexpr size_t kPendingCapacity = 16;

  // A tool call whose result comes in a later line: kept when the command
  // creates a pull request and the id is not already waiting.
  void Call(std::string call_id, std::string_view command);
  // The result of a waiting call: it stops waiting, and its output is
  // accepted when the command succeeded.
  void Result(std::string_view call_id, std::string_view output, bool succeeded);
  // A waiting call goes on under a new id (replacing one waiting there), at
  // the end of the order.
  void Continue(std::string_view old_id, std::string new_id);
  bool HasPendingCall() const { return !pending_.empty(); }

  // The output of a command that the adapter matched itself (command and
  // output in one record): kept when its last line is a pull request's
  // address, of the targeted repository when there is a target, and not an
  // "already exists" refusal seen through a line filter.
  void Accept(std::optional<std::string> call_id, std::string_view output,
              const std::optional<std::string>& repository_target, bool through_filter);
  // For adapters that read a creation whole from one record.
  void Add(FoundPullRequest found) { found_.push_back(std::move(found)); }
  // The pull requests found since the last drain, oldest first.
  std::vector<FoundPullRequest> Drain();

  // The address on the output's last line that is not blank, when it is
  // nothing but a GitHub pull request's address.
  static std::optional<CreatedPullRequest> LastLinePullRequest(std::string_view output);

 private:
  struct PendingCall {
    std::string call_id;
    PrCreateCommand::Match match;
  };
  std::vector<FoundPullRequest> found_;
  // In arrival order; at most kPendingCapacity.
  std::vector<PendingCall> pending_;
};

// Reads one vendor's transcript lines for pull requests its agent created.
class ICreatedPullRequestAdapter {
 public:
  virtual ~ICreatedPullRequestAdapter() = default;
  virtual void Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const = 0;
};

}  // namespace drav
