#include "core/process/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace drav {

namespace {

// "Could not start '<file>': <reason>", "not_found" for a missing program.
Error StartError(const SpawnRequest& request, int err) {
  const std::error_code code(err, std::system_category());
  Error error = Error::Make(IsMissingPath(code) ? reason::kNotFound : reason::kIo,
                            "Could not start '" + request.file_name + "': " + code.message());
  error.system = code;
  error.subject = request.file_name;
  return error;
}

// Owns the posix_spawn attribute objects for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return 0;
}

int Configure(SpawnSetup& setup, const SpawnRequest& request, int stdin_read, int stdout_write, int stderr_write) {
  posix_spawn_file_actions_t* actions = &setup.actions;
  if (request.detached) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      if (int err = posix_spawn_file_actions_addopen(actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                                     0)) {
        return err;
      }
    }
  } else if (stdin_read >= 0) {
    if (int err = posix_spawn_file_actions_adddup2(actions, stdin_read, STDIN_FILENO)) return err;
  } else if (int err = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
    return err;
  }
  // dup2 clears close-on-exec on the target, so only 0, 1 and 2 survive the
  // exec; closefrom then also drops anything inherited without the flag.
  if (!request.detached) {
    if (int err = posix_spawn_file_actions_adddup2(actions, stdout_write, STDOUT_FILENO)) return err;
    if (int err = posix_spawn_file_actions_adddup2(actions, stderr_write, STDERR_FILENO)) return err;
  }
  if (int err = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1)) return err;
  if (!request.working_directory.empty()) {
    if (int err = posix_spawn_file_actions_addchdir_np(actions, request.working_directory.c_str())) return err;
  }

  // Own process group (so the whole group can be killed), no blocked signals,
  // and default handling of every signal (we ignore SIGPIPE; the child must
  // not inherit that).
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int err = posix_spawnattr_setpgroup(&setup.attributes, 0)) return err;
  if (int err = posix_spawnattr_setsigmask(&setup.attributes, &none)) return err;
  if (int err = posix_spawnattr_setsigdefault(&setup.attributes, &all)) return err;
  // A detached program leads a session of its own, and with it its group.
  const short group = request.detached ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  const short flags = group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  return posix_spawnattr_setflags(&setup.attributes, flags);
}

}  // namespace

Result<SpawnedChild> SpawnChild(const SpawnRequest& request) {
  if (request.file_name.empty()) return StartError(request, ENOENT);
  SpawnedChild child;
  UniqueFd stdin_read;
  if (request.pipe_stdin) {
    if (int err = MakePipe(stdin_read, child.stdin_write)) return StartError(request, err);
  }
  UniqueFd stdout_write;
  UniqueFd stderr_write;
  if (!request.detached) {
    if (int err = MakePipe(child.stdout_read, stdout_write)) return StartError(request, err);
    if (int err = MakePipe(child.stderr_read, stderr_write)) return StartError(request, err);
  }

  SpawnSetup setup;
  if (int err = Configure(setup, request, stdin_read.get(), stdout_write.get(), stderr_write.get())) return StartError(request, err);

  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.file_name.c_str()));
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.environment.size() + 1);
  for (const std::string& entry : request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // posix_spawnp reports a failed exec (missing program, not executable) as
  // its result, and never falls back to a shell.
  const int err = posix_spawnp(&child.pid, request.file_name.c_str(), &setup.actions, &setup.attributes, argv.data(),
                               envp.data());
  if (err != 0) return StartError(request, err);
  return child;
}

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& overlay,
                                          const std::vector<std::string>& remove) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name.empty() || std::find(remove.begin(), remove.end(), name) != remove.end() ||
        overlay.contains(std::string(name))) {
      continue;
    }
    environment.emplace_back(text);
  }
  for (const auto& [name, value] : overlay) environment.push_back(name + "=" + value);
  return environment;
}

}  // namespace drav
