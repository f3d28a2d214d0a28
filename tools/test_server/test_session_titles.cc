/*
 * Parses a rename request, records it and answers by the current mode. Applied titles are appended
 * and never overwritten, so the newest entry of a session is its title and lookups search from the
 * back. A request with a wrong method or an unusable body is refused before it is recorded, while
 * a well-formed one is recorded in every mode, also when it is refused or disowned.
 */
#include "tools/test_server/test_session_titles.h"

#include <boost/json.hpp>

namespace drav::test_server {

void TestSessionTitles::SetMode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

std::vector<SessionRenameRequest> TestSessionTitles::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<std::string> TestSessionTitles::TitleOf(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  for (auto it = titles_.rbegin(); it != titles_.rend(); ++it) {
    if (it->first == session_id) return it->second;
  }
  return std::nullopt;
}

std::optional<SessionTitleReply> TestSessionTitles::Answer(std::string_view method, std::string_view path,
                                                           std::string_view body) {
  if (path != kAgentTitlePath) return std::nullopt;
  if (method != "POST") return SessionTitleReply{405, ""};
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(body, error);
  const boost::json::object* object = error ? nullptr : parsed.if_object();
  const boost::json::value* session = object ? object->if_contains("session_id") : nullptr;
  const boost::json::value* title = object ? object->if_contains("title") : nullptr;
  // Past this check `object` is not null, which the lookup of "rename" below relies on.
  if (!session || !session->is_string() || !title || !title->is_string()) return SessionTitleReply{400, ""};
  SessionRenameRequest request{std::string(session->as_string()), std::string(title->as_string()), false};
  // A missing or non-boolean "rename" leaves the flag false rather than failing the request.
  if (const boost::json::value* rename = object->if_contains("rename"); rename && rename->is_bool()) {
    request.rename = rename->as_bool();
  }
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  boost::json::object reply;
  switch (mode_) {
    case Mode::kNotOwned:
      return SessionTitleReply{403, ""};
    case Mode::kRefuse: {
      reply["applied"] = false;
      std::optional<std::string> kept;
      // Searches here instead of calling TitleOf, which would lock the held mutex again. After "A"
      // and "B" were applied, a refused "C" is answered with "B"; a session without a title gets
      // no "title" field.
      for (auto it = titles_.rbegin(); it != titles_.rend() && !kept; ++it) {
        if (it->first == request.session_id) kept = it->second;
      }
      if (kept) reply["title"] = *kept;
      break;
    }
    case Mode::kApply:
      titles_.emplace_back(request.session_id, request.title);
      reply["applied"] = true;
      reply["title"] = request.title;
      break;
  }
  return SessionTitleReply{200, boost::json::serialize(reply)};
}

}  // namespace drav::test_server
