#include "core/harness/vendor_process.h"

#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"

namespace drav {

std::string AccountDirectory::Physical(const std::string& directory) {
  std::string physical = PhysicalPath::Of(directory);
  while (physical.size() > 1 && physical.back() == '/') physical.pop_back();
  return physical;
}

bool AccountDirectory::Same(const std::string& a, const std::string& b) { return Physical(a) == Physical(b); }

VendorHomeVariable::Planned VendorHomeVariable::Over(std::string_view name, const std::string& directory,
                                                     const std::string& default_directory) {
  if (AccountDirectory::Same(directory, default_directory)) return Planned{std::string(name), std::nullopt};
  return Planned{std::string(name), directory};
}

VendorHomePlan VendorHomePlan::Of(std::string_view name, const std::string& directory,
                                  const std::string& default_directory) {
  VendorHomeVariable::Planned planned = VendorHomeVariable::Over(name, directory, default_directory);
  VendorHomePlan plan;
  if (planned.value) {
    plan.set.emplace(std::move(planned.name), std::move(*planned.value));
  } else {
    plan.remove.push_back(std::move(planned.name));
  }
  return plan;
}

boost::asio::awaitable<void> VendorProcess::ShutDownAsync(ManagedChildProcess& child) {
  child.CloseInputNow();
  co_await child.WaitForExitAsync(kShutDownGrace);
  if (!child.HasExited()) co_await child.TerminateAsync();
}

}  // namespace drav
