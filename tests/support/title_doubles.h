#pragma once

// Doubles of the title resolution's collaborators: an agent table the test
// fills (views, the shown titles, the native and generated titles, the hub
// posts) and a server port whose answers the test scripts and whose calls
// it reads.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/orchestrator/reports/title_resolve_loop.h"

namespace drav::testing_support {

class ScriptedTitleAgents final : public ITitleAgents {
 public:
  std::vector<TitleAgentView> SnapshotAgentsForTitles() const override { return views; }
  void SetResolvedTitle(const std::string& agent_id, const std::string& title) override { shown[agent_id] = title; }
  std::optional<HarnessTitlePost> NativeTitleFor(const TitleAgentView& view) override {
    ++native_reads;
    auto found = native.find(view.id);
    return found == native.end() ? std::nullopt : found->second;
  }
  boost::asio::awaitable<Result<std::optional<std::string>>> GenerateTitleForAsync(TitleAgentView view,
                                                                                   CancelToken) override {
    generated_for.push_back(view.id);
    most_generating = std::max(most_generating, ++generating);
    // Lets other work of the tick run while the title is generated.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    --generating;
    co_return generated;
  }
  boost::asio::awaitable<Result<bool>> PostGeneratedTitleAsync(std::string session_id, std::string title,
                                                               CancelToken) override {
    posted.push_back(session_id + "=" + title);
    co_return post_accepted;
  }

  std::vector<TitleAgentView> views;
  std::map<std::string, std::optional<HarnessTitlePost>> native;
  std::optional<std::string> generated;
  bool post_accepted = true;
  // Read back.
  std::map<std::string, std::string> shown;
  int native_reads = 0;
  std::vector<std::string> generated_for;
  int generating = 0;
  int most_generating = 0;          // generations in flight at once
  std::vector<std::string> posted;  // "session=title"
};

class ScriptedTitlePort final : public ITitleServerPort {
 public:
  boost::asio::awaitable<Result<std::optional<std::string>>> GetTitleAsync(std::string session_id,
                                                                           CancelToken) override {
    reads.push_back(session_id);
    if (on_read) on_read();
    co_return server_title;
  }
  boost::asio::awaitable<Result<HarnessTitleOutcome>> PushTitleAsync(std::string session_id, HarnessTitlePost post,
                                                                     CancelToken) override {
    pushes.push_back(session_id + "=" + post.title);
    co_return push_outcome;
  }
  boost::asio::awaitable<Result<TitleRenameOutcome>> RenameAsync(std::string session_id, std::string title,
                                                                 CancelToken) override {
    renames.push_back(session_id + "=" + title);
    co_return TitleRenameOutcome{.applied = true, .title = title, .reason = std::nullopt};
  }

  // The read's answer: a title, none, or a failure.
  Result<std::optional<std::string>> server_title = std::optional<std::string>();
  HarnessTitleOutcome push_outcome = HarnessTitleOutcome::kPosted;
  // Runs while a read is in flight (a rename arriving meanwhile).
  std::function<void()> on_read;
  // Read back.
  std::vector<std::string> reads;
  std::vector<std::string> pushes;  // "session=title"
  std::vector<std::string> renames;
};

}  // namespace drav::testing_support
