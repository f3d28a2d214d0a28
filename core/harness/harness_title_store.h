#pragma once

// Vendors that keep a session's title in a file of their own (a session
// index, a workspace file, a chat database): the contract of such a store,
// the title it answers, a read in flight, and the store that asks several
// stores in turn.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/completion.h"
#include "core/base/shared.h"
#include "core/http/harness_title_client.h"

namespace drav {

struct StoreTitle {
  std::string title;
  HarnessTitleKind kind = HarnessTitleKind::kAuto;
  // When the vendor recorded the title, for stores that record it.
  std::optional<std::chrono::system_clock::time_point> recorded_change_at;

  bool operator==(const StoreTitle&) const = default;
};

class IHarnessTitleStore {
 public:
  virtual ~IHarnessTitleStore() = default;
  // The store's titles carry the time of their last change.
  virtual bool RecordsChangeTime() const = 0;
  // The session's current title, read from disk on each call.
  virtual std::optional<StoreTitle> Read() const = 0;
};

// A store read in flight, so that a poller starts no second one.
struct HarnessTitleRead {
  Completion<std::optional<StoreTitle>> reading;
  std::chrono::system_clock::time_point started_at;
};

// The first title of its members, asked in order; later members are not
// asked once one answers.
class FirstTitleStore final : public IHarnessTitleStore {
 public:
  // `first` is asked first, then `rest` in order: there is always one.
  explicit FirstTitleStore(Shared<const IHarnessTitleStore> first,
                           std::vector<Shared<const IHarnessTitleStore>> rest = {});

  // True when any member records change times.
  bool RecordsChangeTime() const override;
  std::optional<StoreTitle> Read() const override;

 private:
  std::vector<Shared<const IHarnessTitleStore>> stores_;
};

}  // namespace drav
