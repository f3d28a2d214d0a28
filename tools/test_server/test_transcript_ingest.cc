/*
 * Holds scripted replies and a log of requests behind one mutex, and Answer joins the two: it logs
 * a request it recognises, then picks the reply. A capabilities request drains the queue before it
 * falls back to the standing reply. A hook POST tries the most specific script first, path with
 * session, then path alone, then a plain 200.
 */
#include "tools/test_server/test_transcript_ingest.h"

#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav::test_server {

void TestTranscriptIngest::SetCapabilities(int status, std::string body) {
  std::lock_guard lock(mutex_);
  capabilities_ = IngestReply{status, std::move(body)};
}

void TestTranscriptIngest::QueueCapabilities(int status, std::string body) {
  std::lock_guard lock(mutex_);
  queued_capabilities_.push_back(IngestReply{status, std::move(body)});
}

void TestTranscriptIngest::SetSessionReply(std::string path, std::string session_id, int status) {
  std::lock_guard lock(mutex_);
  session_replies_[{std::move(path), std::move(session_id)}] = IngestReply{status, ""};
}

void TestTranscriptIngest::SetProbeReply(std::string path, int status) {
  std::lock_guard lock(mutex_);
  probe_replies_[std::move(path)] = IngestReply{status, ""};
}

// Takes no lock itself: SetHookReply locks the same non-recursive mutex, so locking here too would
// deadlock.
void TestTranscriptIngest::SetCanonicalStatus(int status) { SetHookReply(std::string(kCanonicalTranscriptPath), status); }

void TestTranscriptIngest::SetHookReply(std::string path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  hook_replies_[std::move(path)] = IngestReply{status, std::move(body)};
}

std::vector<IngestRequest> TestTranscriptIngest::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> TestTranscriptIngest::Targets() const {
  std::vector<std::string> targets;
  // Requests() hands back a copy made under the lock, so this loop runs unlocked while new
  // requests may arrive.
  for (const IngestRequest& request : Requests()) targets.push_back(request.method + " " + request.path);
  return targets;
}

std::optional<IngestReply> TestTranscriptIngest::Answer(std::string_view method, std::string_view path,
                                                        std::string_view content_type, std::string_view body) {
  const bool capabilities = path == kIngestCapabilitiesPath;
  // A path outside the routes leaves before the lock and is never recorded.
  if (!capabilities && !path.starts_with(kHooksPrefix)) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Recorded ahead of the method checks, so requests answered with 405 show up in Requests() too.
  requests_.push_back(IngestRequest{std::string(method), std::string(path), std::string(content_type),
                                    std::string(body)});
  if (capabilities) {
    // Returning here leaves the queue alone, so a wrong method uses up no queued reply.
    if (method != "GET") return IngestReply{405, ""};
    if (queued_capabilities_.empty()) return capabilities_;
    IngestReply next = std::move(queued_capabilities_.front());
    queued_capabilities_.pop_front();
    return next;
  }
  if (method == "GET") {
    if (auto scripted = probe_replies_.find(path); scripted != probe_replies_.end()) return scripted->second;
  }
  if (method != "POST") return IngestReply{405, ""};
  // The body is parsed only once some session is scripted; one that does not parse or has no
  // "session_id" gets the path's reply.
  if (!session_replies_.empty()) {
    Result<json::JsonElement> element = json::ParseElement(body);
    std::optional<std::string> session = element ? json::StringMemberOf(*element, "session_id") : std::nullopt;
    if (session) {
      auto scripted = session_replies_.find({std::string(path), *session});
      if (scripted != session_replies_.end()) return scripted->second;
    }
  }
  if (auto scripted = hook_replies_.find(path); scripted != hook_replies_.end()) return scripted->second;
  return IngestReply{200, ""};
}

}  // namespace drav::test_server
