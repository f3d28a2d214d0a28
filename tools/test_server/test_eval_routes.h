#pragma once

// The evaluation routes of the loopback test server: the catalog
// (/api/eval/catalog), a session's eval-context, summary, evals/v3, evals/v4
// and judge-facts (/api/sessions/<id>/...) and the repositories' eval
// memories (/api/repos/eval-memories). A test scripts the answers of a
// method and path (query left out) in turn, the last one repeating; a path
// no test scripted is left to the server's other routes. Every request to a
// scripted path is recorded in the order it arrived. Members may be called
// from any thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/test_server/answer_hold.h"

namespace drav::test_server {

inline constexpr std::string_view kEvalCatalogPath = "/api/eval/catalog";

struct EvalRouteAnswer {
  int status = 200;
  std::string body;
};

struct EvalRouteRequest {
  std::string method;
  std::string target;  // query included
  std::string body;
};

class TestEvalRoutes {
 public:
  void Script(std::string method, std::string path, std::vector<EvalRouteAnswer> answers);
  std::vector<EvalRouteRequest> Requests(std::string_view method, std::string_view path) const;

  // The hold on the scripted requests' answers; what it releases is named
  // by the requests' paths.
  AnswerHold& hold() { return hold_; }

  // The answer to a request; none when no test scripted its path.
  std::optional<EvalRouteAnswer> Answer(std::string_view method, std::string_view target, std::string body);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<EvalRouteAnswer>, std::less<>> scripts_;  // "METHOD path"
  std::map<std::string, size_t, std::less<>> answered_;
  std::map<std::string, std::vector<EvalRouteRequest>, std::less<>> requests_;
  AnswerHold hold_;
};

}  // namespace drav::test_server
