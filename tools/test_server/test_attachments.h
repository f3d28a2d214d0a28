#pragma once

// The attachment downloads of the loopback test server:
// GET /api/attachments/<id> answers the file a test put there, with its
// Content-Disposition and, unless the test says otherwise, its length.
// Every request is recorded with its Authorization header. Members may be
// called from any thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav::test_server {

struct TestAttachment {
  std::string content;
  // The whole header value; none: no Content-Disposition.
  std::optional<std::string> disposition;
  // False: the body is sent chunked, with no Content-Length.
  bool announce_length = true;
  int status = 200;
};

struct AttachmentRequest {
  std::string id;
  std::string authorization;
};

class TestAttachments {
 public:
  void Put(std::string id, TestAttachment attachment);
  std::vector<AttachmentRequest> Requests() const;

  // The attachment a GET of `path` asks for (404 for an unknown id); none
  // when the path is not an attachment's.
  std::optional<TestAttachment> Answer(std::string_view method, std::string_view path, std::string_view authorization);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TestAttachment, std::less<>> attachments_;
  std::vector<AttachmentRequest> requests_;
};

}  // namespace drav::test_server
