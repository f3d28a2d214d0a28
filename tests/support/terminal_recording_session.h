#pragma once

// A Claude Code session in a person's own terminal, as a test hands it to a
// daemon for recording: its transcript in the projects folder of the scratch
// home's Claude configuration, a `sleep` standing in for its program, and the
// control-socket request that asks the daemon to record it. The stand-in is
// killed when the object goes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/control/local_frame.h"
#include "core/control/recording_messages.h"
#include "core/json/codec.h"
#include "core/json/json.h"
#include "core/process/process_start_token.h"
#include "tests/support/blocking_control_client.h"

namespace drav::testing_support {

class TerminalRecordingSession {
 public:
  // `root` is the scratch root of the daemon's isolated environment; the
  // transcript holds `lines`, each followed by a newline.
  TerminalRecordingSession(std::filesystem::path root, std::string session_id, const std::vector<std::string>& lines)
      : root_(std::move(root)), session_id_(std::move(session_id)) {
    transcript_ = ClaudeHome() / "projects" / "-work-repo" / (session_id_ + ".jsonl");
    std::filesystem::create_directories(transcript_.parent_path());
    std::ofstream out(transcript_);
    for (const std::string& line : lines) out << line << "\n";
    out.close();
    program_ = ::fork();
    if (program_ == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TerminalRecordingSession() { EndProgram(); }
  TerminalRecordingSession(const TerminalRecordingSession&) = delete;
  TerminalRecordingSession& operator=(const TerminalRecordingSession&) = delete;

  std::filesystem::path ClaudeHome() const { return root_ / "home" / ".claude"; }
  const std::filesystem::path& transcript() const { return transcript_; }
  const std::string& session_id() const { return session_id_; }

  RecordTerminalSourceDto Request(const std::string& server_url) const {
    RecordTerminalSourceDto request;
    request.session_id = session_id_;
    request.transcript_path = transcript_.string();
    request.vendor = "claude";
    request.cwd = "/work/repo";
    request.profile = "default";
    request.server_url = server_url;
    request.config_dir = (root_ / "config").string();
    request.watcher_dir = (root_ / "config" / "watchers").string();
    request.claude_home = ClaudeHome().string();
    request.process_id = program_;
    request.process_token = ProcessStartToken::ForPid(program_).value_or("");
    return request;
  }

  // The daemon's answer on `socket` ("not_yet", "recording", ...); empty
  // when it gave none.
  static std::string Ask(const std::string& socket, const RecordTerminalSourceDto& request) {
    BlockingControlClient client(socket);
    Result<std::string> payload = json::Write(request);
    if (!client.Send(FrameType::kRecordTerminalSource, payload ? *payload : std::string())) return "";
    std::optional<LocalFrame> reply = client.Read();
    return reply && reply->type == FrameType::kRecordSourceAck ? reply->text : std::string();
  }

  // Kills the stand-in program and reaps it.
  void EndProgram() {
    if (program_ <= 0) return;
    ::kill(program_, SIGKILL);
    int status = 0;
    ::waitpid(program_, &status, 0);
    program_ = -1;
  }

 private:
  std::filesystem::path root_;
  std::string session_id_;
  std::filesystem::path transcript_;
  pid_t program_ = -1;
};

}  // namespace drav::testing_support
