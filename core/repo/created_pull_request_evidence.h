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

namespace drav {

struct FoundPullRequest {
  CreatedPullRequest pr;
  // None when the adapter reports a creation without a tool call.
  std::optional<std::string> call_id;
  bool operator==(const FoundPullRequest&) const = default;
};

class CreatedPullRequestEvidence {
 public:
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
  std::vector<FoundPullRequest> found_;
};

// Reads one vendor's transcript lines for pull requests its agent created.
class ICreatedPullRequestAdapter {
 public:
  virtual ~ICreatedPullRequestAdapter() = default;
  virtual void Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const = 0;
};

}  // namespace drav
