/*
 * Starts a child with posix_spawn and returns its pid with our ends of its pipes. SpawnChild makes
 * the pipes, has Configure record what the child does to its descriptors, directory, signals and
 * group before the exec, finds a bare program name on the child's PATH, then spawns and registers
 * the pid under one OwnChildren hold. The environment functions build the "NAME=value" entries a
 * request carries. Both they and the program lookup consult one mutex-guarded search path
 * override, so it has to be set before an environment is built to appear in it.
 */
#include "core/process/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/process/own_children.h"

extern char** environ;

namespace drav {

namespace {

// "Could not start '<file>': <reason>", "not_found" for a missing program.
Error StartError(const SpawnRequest& request, int err) {
  const std::error_code code(err, std::system_category());
  Error error = Error::Make(IsMissingPath(code) ? ErrorReason::kNotFound : ErrorReason::kIo,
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

// An unset `path` means no override. An empty string is an override too, and one on which no bare
// name is found.
struct ChildPath {
  std::mutex mutex;
  std::optional<std::string> path;
};

// Never freed, so it stays usable while other static objects are being destroyed at exit.
ChildPath& TheChildPath() {
  static auto* path = new ChildPath();
  return *path;
}

// The regular-file test matters because directories usually pass X_OK as well. stat follows
// symbolic links, so a link to a program counts.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The PATH of a request's environment, if it has one.
std::optional<std::string_view> RequestPath(const SpawnRequest& request) {
  // The first PATH entry wins, and the view points into the request's own string. "PATH=" gives an
  // empty view rather than nullopt, so the lookup then finds nothing instead of falling back to
  // another path.
  for (const std::string& entry : request.environment) {
    if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
  }
  return std::nullopt;
}

// Returns 0 or the errno value. O_CLOEXEC is set as the pipe is created, so a program started from
// another thread at that moment cannot inherit the ends.
int MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return 0;
}

// Returns 0 or the first error number. The file actions run in the child in the order they are
// added here. A negative `stdin_read` selects /dev/null.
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
  // Has to follow the dup2 actions: run earlier, it would close the pipe ends they copy from.
  if (int err = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1)) return err;
  if (!request.working_directory.empty()) {
    // Takes effect before the exec, so a relative program such as "./tool" is looked up in this
    // directory, not in ours.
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
  // An attribute counts only when its flag is set, so the group stored above is ignored for a
  // detached child. Asking for both would fail, since a session leader cannot change its group.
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
  // The child's ends stay local to this function: a write end kept open in this process would stop
  // the readers from ever seeing end of file.
  UniqueFd stdout_write;
  UniqueFd stderr_write;
  if (!request.detached) {
    if (int err = MakePipe(child.stdout_read, stdout_write)) return StartError(request, err);
    if (int err = MakePipe(child.stderr_read, stderr_write)) return StartError(request, err);
  }

  SpawnSetup setup;
  if (int err = Configure(setup, request, stdin_read.get(), stdout_write.get(), stderr_write.get())) return StartError(request, err);

  std::vector<char*> argv;
  // Two extra slots: the program name and the closing null. The pointers borrow the request's
  // strings, which must stay unchanged until the spawn.
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.file_name.c_str()));
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.environment.size() + 1);
  for (const std::string& entry : request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // The program is found on the child's PATH, not on ours (posix_spawnp
  // would search ours). posix_spawn reports a failed exec (not executable)
  // as its result, and never falls back to a shell.
  std::string program = request.file_name;
  // A name containing a slash skips the search and is used as given; argv[0] keeps the requested
  // name either way.
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> found = FindOnSearchPath(program, ProgramSearchPath(RequestPath(request)));
    if (!found) return StartError(request, ENOENT);
    program = std::move(*found);
  }
  // Registered before anyone could reap it (see OwnChildren).
  const OwnChildren::Held held = OwnChildren::Hold();
  const int err =
      posix_spawn(&child.pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  // posix_spawn returns the error number itself instead of setting errno. On failure there is no
  // child, so nothing is registered.
  if (err != 0) return StartError(request, err);
  OwnChildren::Add(child.pid, held);
  return child;
}

void SetChildSearchPath(std::string path) {
  ChildPath& child_path = TheChildPath();
  std::lock_guard lock(child_path.mutex);
  child_path.path = std::move(path);
}

std::optional<std::string> ChildSearchPath() {
  ChildPath& child_path = TheChildPath();
  std::lock_guard lock(child_path.mutex);
  return child_path.path;
}

// Splits at the first '=', so "A=b=c" gives A the value "b=c". Entries with no '=' or an empty
// name are skipped, and the first of duplicate names is kept.
std::map<std::string, std::string> InheritedEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  // Adds PATH even when our own environment has none.
  if (std::optional<std::string> path = ChildSearchPath()) environment["PATH"] = std::move(*path);
  return environment;
}

// Order of choice: the given PATH, then the override, then our own PATH, then an empty list.
std::string ProgramSearchPath(std::optional<std::string_view> environment_path) {
  if (environment_path) return std::string(*environment_path);
  if (std::optional<std::string> path = ChildSearchPath()) return std::move(*path);
  const char* ours = std::getenv("PATH");
  return ours ? ours : "";
}

// Tries absolute entries only, in order; an empty or relative one would depend on the current
// directory. For ":/usr/bin" and "ls", the empty first entry sets `skipped_entries`, then
// "/usr/bin/ls" is tried. The flag covers only entries before the match.
std::optional<std::string> FindOnSearchPath(std::string_view file, std::string_view path_list,
                                            bool* skipped_entries) {
  if (skipped_entries != nullptr) *skipped_entries = false;
  if (file.empty()) return std::nullopt;
  for (;;) {
    const size_t end = path_list.find(':');
    // Without a further colon `end` is npos and substr takes the whole rest, so the last entry is
    // still tried before the loop ends.
    const std::string_view entry = path_list.substr(0, end);
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate = (std::filesystem::path(entry) / file).lexically_normal().string();
      if (IsExecutableFile(candidate)) return candidate;
    } else if (skipped_entries != nullptr) {
      *skipped_entries = true;
    }
    if (end == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(end + 1);
  }
}

// The overlay beats `remove`: a name in both is still set, to the overlay's value. Removing PATH
// also drops an override's value.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& overlay,
                                          const std::vector<std::string>& remove) {
  std::vector<std::string> environment;
  for (const auto& [name, value] : InheritedEnvironment()) {
    // Overlaid names are left out here so that each appears once; RequestPath, for one, would
    // otherwise read the inherited PATH.
    if (std::find(remove.begin(), remove.end(), name) != remove.end() || overlay.contains(name)) continue;
    environment.push_back(name + "=" + value);
  }
  for (const auto& [name, value] : overlay) environment.push_back(name + "=" + value);
  return environment;
}

}  // namespace drav
