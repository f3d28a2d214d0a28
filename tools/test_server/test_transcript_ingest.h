#pragma once

// The transcript ingest and hook endpoints of the loopback test server: GET
// /api/ingest/capabilities (answered as the test scripts it; by default
// {"canonical_format":1}) and POST to any path under /hooks/ (the
// transcript routes and the spooled hook routes such as
// /hooks/session-end/claude), each answered with the status scripted for its
// path (or for its path and session), by default 200 with an empty body; a
// GET under /hooks/ (a route probe) gets the answer scripted for its path,
// by default 405. Every request is recorded, in
// the order of arrival. Members may be called from any thread.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drav::test_server {

inline constexpr std::string_view kIngestCapabilitiesPath = "/api/ingest/capabilities";
inline constexpr std::string_view kCanonicalTranscriptPath = "/hooks/transcript/canonical";
inline constexpr std::string_view kRawTranscriptPath = "/hooks/transcript";
inline constexpr std::string_view kHooksPrefix = "/hooks/";

struct IngestRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

struct IngestReply {
  int status = 200;
  std::string body;
};

class TestTranscriptIngest {
 public:
  void SetCapabilities(int status, std::string body);
  // The answer to the next capabilities request only; later ones get the
  // standing answer again. Queued answers go out in order.
  void QueueCapabilities(int status, std::string body = "");
  void SetCanonicalStatus(int status);
  // The answer to every later POST to `path` (a path under /hooks/).
  void SetHookReply(std::string path, int status, std::string body = "");
  // The answer to every later POST to `path` whose body's "session_id" is
  // `session_id`; it takes precedence over the path's answer.
  void SetSessionReply(std::string path, std::string session_id, int status);
  // The answer to every later GET of `path` (a path under /hooks/).
  void SetProbeReply(std::string path, int status);

  std::vector<IngestRequest> Requests() const;
  // "GET /api/ingest/capabilities", "POST /hooks/transcript", ... in order.
  std::vector<std::string> Targets() const;

  // The answer to a request for `path`; none when it is not one of these.
  std::optional<IngestReply> Answer(std::string_view method, std::string_view path, std::string_view content_type,
                                    std::string_view body);

 private:
  mutable std::mutex mutex_;
  IngestReply capabilities_{200, R"({"canonical_format":1})"};
  std::deque<IngestReply> queued_capabilities_;
  std::map<std::string, IngestReply, std::less<>> hook_replies_;
  std::map<std::pair<std::string, std::string>, IngestReply> session_replies_;
  std::map<std::string, IngestReply, std::less<>> probe_replies_;
  std::vector<IngestRequest> requests_;
};

}  // namespace drav::test_server
