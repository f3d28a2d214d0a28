#include "daemon/lifecycle/supervision.h"

#include <gtest/gtest.h>

#include <map>

#include "daemon/lifecycle/exit_codes.h"

namespace drav {
namespace {

TEST(SupervisionDetectorTest, Detect) {
  const std::string systemd_cgroup = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                     "drav-daemon-box.service\n";
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    std::optional<std::string> cgroup;
    bool has_log_file;
    SupervisionKind kind;
  };
  const Case cases[] = {
      {"marker names the daemon", {{"DRAV_DAEMON_SUPERVISED", "box"}}, std::nullopt, false,
       SupervisionKind::kSupervised},
      {"marker names another", {{"DRAV_DAEMON_SUPERVISED", "other"}}, std::nullopt, false,
       SupervisionKind::kForeground},
      {"systemd unit and its pid", {{"SYSTEMD_EXEC_PID", "77"}}, systemd_cgroup, false, SupervisionKind::kSupervised},
      {"systemd unit, pid of another", {{"SYSTEMD_EXEC_PID", "78"}}, systemd_cgroup, true,
       SupervisionKind::kDetached},
      {"unit of another daemon", {{"SYSTEMD_EXEC_PID", "77"}}, "0::/app.slice/drav-daemon-boxer.service", false,
       SupervisionKind::kForeground},
      {"no cgroup file", {{"SYSTEMD_EXEC_PID", "77"}}, std::nullopt, false, SupervisionKind::kForeground},
      {"log file, no supervisor", {}, std::nullopt, true, SupervisionKind::kDetached},
  };
  for (const auto& c : cases) {
    const SupervisionDetector::Environment env = [&](std::string_view key) -> std::optional<std::string> {
      auto it = c.env.find(std::string(key));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(SupervisionDetector::Detect(env, "box", c.has_log_file, c.cgroup, 77), c.kind) << c.label;
  }
}

TEST(ExitCodesTest, Matrix) {
  EXPECT_EQ(LockRefusalExit(false), 2);
  EXPECT_EQ(LockRefusalExit(true), 0);
  EXPECT_EQ(NameInUseExit(false), 3);
  EXPECT_EQ(NameInUseExit(true), 0);
  struct Case {
    std::optional<int> body_code;
    bool supervised_restart;
    bool name_in_use;
    int code;
  };
  const Case cases[] = {
      {std::nullopt, false, false, 0}, {std::nullopt, true, false, 10}, {std::nullopt, true, true, 10},
      {std::nullopt, false, true, 3},  {0, false, true, 0},             {3, true, true, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitCodeAfterRun(c.body_code, c.supervised_restart, c.name_in_use), c.code);
  }
  EXPECT_EQ(ExitReason("received SIGTERM", true), "restarting after an update; its supervisor starts the new binary");
  EXPECT_EQ(ExitReason("received SIGTERM", false), "received SIGTERM");
  EXPECT_EQ(ExitReason(std::nullopt, false), "the host stopped without a recorded stop request");
}

}  // namespace
}  // namespace drav
