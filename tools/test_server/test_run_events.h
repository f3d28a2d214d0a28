#pragma once

// The agent-run events endpoint of the loopback test server: POST
// /api/agent-runs/<agent id>/events with a JSON body {"event_type": ...,
// "data": ...}. Every request is recorded with its headers and body (so a
// test can check the bearer); tests script the statuses of the next answers.
// Every member may be called from any thread. The one-line description of a
// post (Describe) shows no header and no body.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/test_server/answer_hold.h"

namespace drav::test_server {

inline constexpr std::string_view kAgentRunsPrefix = "/api/agent-runs/";
inline constexpr std::string_view kAgentRunEventsSuffix = "/events";
// A scripted status that closes the connection without answering.
inline constexpr int kCutWithoutAnswer = 0;

struct RunEventPost {
  std::string method;
  std::string agent_id;                        // as it stood in the path
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string event_type;  // the body's "event_type", empty when it has none
  int status = 0;          // what the server answered

  // The header's value, empty when it was not sent.
  std::string Header(std::string_view lower_case_name) const;
};

class TestRunEvents {
 public:
  // The statuses of the next posts, in order; 200 after them.
  void ScriptStatuses(std::vector<int> statuses);
  // The hold on the posts' answers; what it releases is named by the
  // posts' agents.
  AnswerHold& hold() { return hold_; }

  std::vector<RunEventPost> Posts() const;
  // The posts of `event_type` for `agent_id` (any agent when empty).
  std::vector<RunEventPost> PostsOf(std::string_view event_type, std::string_view agent_id = {}) const;
  // Called for every post after it was answered.
  void SetObserver(std::function<void(const RunEventPost&)> observer);

  // The status to answer a request for `path`; none when the path is not an
  // agent's events path.
  std::optional<int> Answer(std::string_view method, std::string_view path, std::map<std::string, std::string> headers,
                            std::string body);

  // The agent id of an events path, empty when `path` is none.
  static std::string_view AgentIdOf(std::string_view path);

  // "POST /api/agent-runs/<id>/events AgentRunStarted -> 200".
  static std::string Describe(const RunEventPost& post);

 private:
  mutable std::mutex mutex_;
  std::vector<int> script_;
  std::vector<RunEventPost> posts_;
  AnswerHold hold_;
  std::function<void(const RunEventPost&)> observer_;
};

}  // namespace drav::test_server
