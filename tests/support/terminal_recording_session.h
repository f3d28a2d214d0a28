#pragma once

// A vendor's session in a person's own terminal, as a test hands it to a
// daemon for recording: its transcript where the vendor keeps it under the
// scratch home, a `sleep` standing in for its program, and the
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
#include "tests/support/wait_until.h"

namespace drav::testing_support {

// A terminal session's transcript: the vendor as its hook names it, the file
// and the lines it holds.
struct TerminalTranscript {
  TerminalTranscript(std::string vendor, std::filesystem::path path, std::vector<std::string> lines)
      : vendor(std::move(vendor)), path(std::move(path)), lines(std::move(lines)) {}

  std::string vendor;
  std::filesystem::path path;
  std::vector<std::string> lines;

  // Claude Code's, in the projects folder of the scratch home's Claude
  // configuration under `root`.
  static TerminalTranscript Claude(const std::filesystem::path& root, const std::string& session_id,
                                   std::vector<std::string> lines) {
    return {"claude", root / "home" / ".claude" / "projects" / "-work-repo" / (session_id + ".jsonl"),
            std::move(lines)};
  }
  // The Gemini CLI's chat log `name` of project `project`, in the scratch
  // home's Gemini folder under `root`; its first line names the session.
  static TerminalTranscript Gemini(const std::filesystem::path& root, const std::string& project,
                                   const std::string& name, std::vector<std::string> lines) {
    return {"gemini", root / "home" / ".gemini" / "tmp" / project / "chats" / name, std::move(lines)};
  }
};

class TerminalRecordingSession {
 public:
  // `root` is the scratch root of the daemon's isolated environment; the
  // transcript's file holds its lines, each followed by a newline.
  TerminalRecordingSession(std::filesystem::path root, std::string session_id, TerminalTranscript transcript)
      : root_(std::move(root)),
        session_id_(std::move(session_id)),
        vendor_(std::move(transcript.vendor)),
        transcript_(std::move(transcript.path)) {
    std::filesystem::create_directories(transcript_.parent_path());
    std::ofstream out(transcript_);
    for (const std::string& line : transcript.lines) out << line << "\n";
    out.close();
    program_ = ::fork();
    if (program_ == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // A Claude Code session whose transcript holds `lines`.
  TerminalRecordingSession(std::filesystem::path root, std::string session_id, std::vector<std::string> lines)
      : TerminalRecordingSession(root, session_id, TerminalTranscript::Claude(root, session_id, std::move(lines))) {}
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
    request.vendor = vendor_;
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

  // The daemon's answer on `socket` once it is past "not_yet", which it
  // says until its server has answered whether it records; "not_yet" when
  // `limit` passed first.
  static std::string AskOnceDecided(const std::string& socket, const RecordTerminalSourceDto& request,
                                    std::chrono::milliseconds limit = kGenerousWait) {
    std::string answer;
    WaitUntil(
        [&] {
          answer = Ask(socket, request);
          return answer != "not_yet";
        },
        limit);
    return answer;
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
  std::string vendor_;
  std::filesystem::path transcript_;
  pid_t program_ = -1;
};

}  // namespace drav::testing_support
