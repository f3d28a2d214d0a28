#pragma once

// A POST route of the loopback test server whose answer a test scripts
// (status, body and how long the server holds it first); every request's
// body, content type and authorization are recorded. Members may be called
// from any thread.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav::test_server {

struct ScriptedPostAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

struct ScriptedPostRequest {
  std::string body;
  std::string content_type;
  std::string authorization;
  // The status it was answered with.
  int status = 0;
};

class TestScriptedPost {
 public:
  TestScriptedPost(std::string_view path, ScriptedPostAnswer answer) : path_(path), answer_(std::move(answer)) {}

  void Script(ScriptedPostAnswer answer);
  std::vector<ScriptedPostRequest> Requests() const;

  // The answer to a request for `path`; none when it is another route.
  std::optional<ScriptedPostAnswer> Answer(std::string_view method, std::string_view path,
                                           std::string_view content_type, std::string_view authorization,
                                           std::string body);

 private:
  const std::string path_;
  mutable std::mutex mutex_;
  ScriptedPostAnswer answer_;
  std::vector<ScriptedPostRequest> requests_;
};

}  // namespace drav::test_server
