/*
 * Builds the JSON bodies of two hook events out of one shared set of leading members. Each builder
 * starts from the same helper, appends what its event adds and serializes the result.
 * boost::json::object keeps insertion order, so the order of the assignments is the order of the
 * members in the text.
 */
#include "core/recording/subagent_hook_payloads.h"

#include <boost/json.hpp>

namespace drav {

namespace {

boost::json::object Common(std::string_view event, std::string_view session_id, std::string_view agent_id,
                           std::string_view agent_type, std::string_view transcript_path) {
  boost::json::object body;
  body["hook_event_name"] = event;
  body["session_id"] = session_id;
  body["agent_id"] = agent_id;
  body["agent_type"] = agent_type;
  body["transcript_path"] = transcript_path;
  body["cwd"] = "";
  return body;
}

}  // namespace

std::string SubagentHookPayloads::Start(std::string_view session_id, std::string_view agent_id,
                                        std::string_view agent_type, std::string_view transcript_path,
                                        std::optional<std::string_view> spawn_call_id, bool strict) {
  boost::json::object body = Common("subagent_start", session_id, agent_id, agent_type, transcript_path);
  // An absent id leaves the member out altogether instead of writing null; a present but empty one
  // is still written.
  if (spawn_call_id) body["spawn_call_id"] = *spawn_call_id;
  if (strict) body["strict"] = true;
  return boost::json::serialize(body);
}

std::string SubagentHookPayloads::Stop(std::string_view session_id, std::string_view agent_id,
                                       std::string_view agent_type, std::string_view transcript_path, bool strict) {
  boost::json::object body = Common("subagent_stop", session_id, agent_id, agent_type, transcript_path);
  body["stop_hook_active"] = false;
  // Repeats the path that Common already stored as transcript_path.
  body["agent_transcript_path"] = transcript_path;
  body["last_assistant_message"] = "";
  if (strict) body["strict"] = true;
  return boost::json::serialize(body);
}

}  // namespace drav
