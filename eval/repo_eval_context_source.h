#pragma once

// What agents working in an evaluated session's repository are told about
// it: the instruction files of a local checkout of the repository and the
// memories its organisation shares on the server, as one block for the
// judges' prompts. Nothing here fails an evaluation: a part that cannot be
// had is an information line to the run's observer and is left out; only
// the caller's cancellation is an error.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/http/http_handler.h"
#include "core/json/json.h"
#include "core/repo/repo_instructions_reader.h"
#include "eval/eval_observer.h"

namespace drav {

// Finds the checkout on this machine of a repository known by its hash
// (RepoHashHelper::ComputeRepoHash of its owner and name).
class IRepoCheckoutFinder {
 public:
  virtual ~IRepoCheckoutFinder() = default;
  // The checkout's root, or none; "cancelled" for the caller's cancellation.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> FindCheckoutAsync(std::string repo_hash,
                                                                                       CancelToken cancel) = 0;
};

// The server's answer to GET /api/repos/eval-memories.
struct RepoEvalMemoriesResponse {
  std::optional<std::string> memories;

  bool operator==(const RepoEvalMemoriesResponse&) const = default;

  static constexpr auto kJson =
      json::Record("RepoEvalMemoriesResponse", json::Member("memories", &RepoEvalMemoriesResponse::memories));
};

class RepoEvalMemoriesClient {
 public:
  static constexpr std::chrono::seconds kMemoriesLimit{10};

  // The memories text, empty when there are none or they cannot be read
  // (one attempt within kMemoriesLimit; a 404 is silent).
  static boost::asio::awaitable<Result<std::string>> ForSessionAsync(const HttpClient& http, std::string_view base_url,
                                                                     std::string_view session_id,
                                                                     IEvalObserver& observer, const Clock& clock,
                                                                     CancelToken cancel);
};

class RepoEvalContextSource {
 public:
  // Every reference outlives the source; `clock` bounds its requests.
  RepoEvalContextSource(IRepoCheckoutFinder& checkouts, IRepoInstructionsReader& instructions, const Clock& clock);

  // The rendered block, or the empty text when there is neither an
  // instruction file nor a memory. The files are found first, then the
  // memories are asked for; a trailing "/" of `base_url` is tolerated.
  boost::asio::awaitable<Result<std::string>> ForSessionAsync(const HttpClient& http, std::string_view base_url,
                                                              std::string_view session_id, IEvalObserver& observer,
                                                              CancelToken cancel) const;
  // The instruction files of the session's repository at its default
  // branch, empty when they cannot be found or read.
  boost::asio::awaitable<Result<std::vector<RepoInstructionFile>>> InstructionFilesAsync(const HttpClient& http,
                                                                                         std::string_view base_url,
                                                                                         std::string_view session_id,
                                                                                         IEvalObserver& observer,
                                                                                         CancelToken cancel) const;
  // The hash of the session's primary repository as its summary gives it,
  // else computed from the summary's owner and name (none for a local
  // repository); none when the summary cannot be had.
  boost::asio::awaitable<Result<std::optional<std::string>>> RepoHashAsync(const HttpClient& http,
                                                                           std::string_view base_url,
                                                                           std::string_view session_id,
                                                                           CancelToken cancel) const;

 private:
  IRepoCheckoutFinder& checkouts_;
  IRepoInstructionsReader& instructions_;
  const Clock& clock_;
};

}  // namespace drav
