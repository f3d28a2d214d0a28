#pragma once

// A finder of repository checkouts over a fixed table of hashes and roots,
// keeping every hash it was asked for.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "eval/repo_eval_context_source.h"

namespace drav::testing_support {

class TableRepoCheckoutFinder final : public IRepoCheckoutFinder {
 public:
  explicit TableRepoCheckoutFinder(std::map<std::string, std::string> roots = {}) : roots_(std::move(roots)) {}

  boost::asio::awaitable<Result<std::optional<std::string>>> FindCheckoutAsync(std::string repo_hash,
                                                                               CancelToken) override {
    asked_.push_back(repo_hash);
    const auto found = roots_.find(repo_hash);
    co_return found == roots_.end() ? std::optional<std::string>() : std::optional<std::string>(found->second);
  }

  const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::map<std::string, std::string> roots_;
  std::vector<std::string> asked_;
};

}  // namespace drav::testing_support
