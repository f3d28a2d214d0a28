#pragma once

// The evidence routes of the loopback test server, below
// /api/sessions/<session id>/: the scope ("evidence-scope" with its
// "holds", "renewal" and "hold"), and the reads ("evidence-events",
// "evidence-turns", "evidence-body", "evidence-first-view",
// "evidence-calls/summary", ...) and the certification ("evidence-citations",
// a POST whose body lists the references). A test scripts the answers of a method and
// route in turn (manifest pages, hold answers, read bodies; the last answer
// repeats, and an answer may be silence); an unscripted evidence route
// answers 404. Every request is recorded in the order it arrived, with its
// target (query included) and body. Members may be called from any thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav::test_server {

struct EvidenceAnswer {
  int status = 200;
  std::string body;
  // Never answered: the request waits until the client closes its
  // connection (a server that went quiet).
  bool silent = false;
};

struct EvidenceRequest {
  std::string method;
  std::string target;  // as the request wrote it, query included
  std::string session_id;  // the path segment, still percent-encoded
  std::string route;       // the path after the session id
  std::string query;       // after "?"; empty when the target has none
  std::string body;
};

class TestEvidenceRoutes {
 public:
  // The answers of `method` on `route` ("evidence-scope",
  // "evidence-scope/holds", "evidence-events", ...) of any session, in turn.
  void Script(std::string method, std::string route, std::vector<EvidenceAnswer> answers);

  std::vector<EvidenceRequest> Requests() const;
  // The recorded requests of `method` on `route`.
  std::vector<EvidenceRequest> Requests(std::string_view method, std::string_view route) const;

  // The answer to a request; none when the target is no evidence route.
  std::optional<EvidenceAnswer> Answer(std::string_view method, std::string_view target, std::string body);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<EvidenceAnswer>, std::less<>> scripts_;  // "METHOD route"
  std::map<std::string, size_t, std::less<>> answered_;
  std::vector<EvidenceRequest> requests_;
};

}  // namespace drav::test_server
