// Preloaded into a daemon under test (LD_PRELOAD) to stop it while its
// shared worker pool starts: the pool's first thread to name itself
// "drav-pool" ends there, without unwinding, as a thread the leak check at
// exit cannot see into (one it cannot stop and scan); the second waits until
// the first is gone, sends the process a SIGHUP and never returns, and so do
// the others. What the pool allocated for its own start then has to be
// reachable from somewhere the check does see.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

std::atomic<int> named{0};
std::atomic<pid_t> first_thread{0};

bool ThreadGone(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0; }

}  // namespace

extern "C" int pthread_setname_np(pthread_t thread, const char* name) {
  if (std::strcmp(name, "drav-pool") == 0 && thread == ::pthread_self()) {
    const int turn = named.fetch_add(1);
    if (turn == 0) {
      first_thread.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      ::syscall(SYS_exit, 0);
    }
    if (turn == 1) {
      pid_t first = 0;
      while ((first = first_thread.load()) == 0 || !ThreadGone(first)) ::sched_yield();
      ::kill(::getpid(), SIGHUP);
    }
  }
  using SetName = int (*)(pthread_t, const char*);
  static const auto real = reinterpret_cast<SetName>(::dlsym(RTLD_NEXT, "pthread_setname_np"));
  return real(thread, name);
}
