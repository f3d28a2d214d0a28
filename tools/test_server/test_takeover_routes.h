#pragma once

// The REST routes a session takeover calls on the loopback test server:
// session summaries and plans (/api/sessions/...), work items
// (/api/work-items/...), plan tasks (/api/plans/...) and loose-end claims
// (/api/loose-ends/adopt). A test scripts the answer of each method and path
// (the last answer repeats; an unscripted route answers 404); every request
// is recorded in the order it arrived, with its headers and body. Members
// may be called from any thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav::test_server {

struct TakeoverAnswer {
  int status = 200;
  std::string body;
};

struct TakeoverRequest {
  std::string method;
  std::string path;                            // as it stood in the request, query included
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(std::string_view lower_case_name) const;
};

class TestTakeoverRoutes {
 public:
  // The answers of `method` and `path` (as the request writes it), in turn.
  void Script(std::string method, std::string path, std::vector<TakeoverAnswer> answers);
  // The answers of every `method` request under `prefix` that has no script
  // of its own (a session the test learns only once the daemon made it).
  void ScriptUnder(std::string method, std::string prefix, std::vector<TakeoverAnswer> answers);

  std::vector<TakeoverRequest> Requests() const;

  // The answer to a request; none when the path is not one of the routes.
  std::optional<TakeoverAnswer> Answer(std::string_view method, std::string_view path,
                                       std::map<std::string, std::string> headers, std::string body);

  static bool IsRoute(std::string_view path);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<TakeoverAnswer>> scripts_;
  std::vector<std::pair<std::string, std::vector<TakeoverAnswer>>> prefix_scripts_;  // "METHOD prefix"
  std::vector<TakeoverRequest> requests_;
};

}  // namespace drav::test_server
