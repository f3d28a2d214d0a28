#pragma once

// A small typed registry of the process's shared services, standing in for a
// dependency-injection container: each type is registered once, either as a
// ready-made instance or as a factory whose single instance is created on
// the first request. Safe for use from any thread. What it hands out is never
// empty: instances and factories give a Shared.

#include <atomic>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>

#include "core/base/shared.h"

namespace drav {

class ServiceCollection;

// A callable that makes a service of type T from the others.
template <class F, class T>
concept ServiceFactory = requires(const F& factory, const ServiceCollection& services) {
  { factory(services) } -> std::convertible_to<Shared<T>>;
};

class ServiceCollection {
 public:
  // Registers `instance` as the one T. A later registration of T replaces an
  // earlier one.
  template <class T>
  ServiceCollection& AddInstance(Shared<T> instance) {
    auto entry = std::make_shared<Entry>();
    entry->instance = std::make_shared<Shared<T>>(std::move(instance));
    Register(typeid(T), std::move(entry));
    return *this;
  }

  // Registers `factory` to create the one T on its first request. The factory
  // may request other services, never (directly or not) T itself. A factory
  // that throws creates nothing: the requester gets the failure, and a later
  // request calls the factory again. `factory` is a callable such as a
  // lambda, returning a Shared.
  template <class T, ServiceFactory<T> F>
  ServiceCollection& AddSingleton(F factory) {
    auto entry = std::make_shared<Entry>();
    entry->factory = [factory = std::move(factory)](const ServiceCollection& services) -> std::shared_ptr<void> {
      return std::make_shared<Shared<T>>(factory(services));
    };
    Register(typeid(T), std::move(entry));
    return *this;
  }

  template <class T>
  bool Contains() const {
    return Find(typeid(T)) != nullptr;
  }

  // The one T; throws std::logic_error naming T when none is registered.
  template <class T>
  Shared<T> Get() const {
    return *std::static_pointer_cast<Shared<T>>(Resolve(typeid(T)));
  }

 private:
  struct Entry {
    std::mutex mutex;  // held while the factory creates the instance
    std::shared_ptr<void> instance;  // a Shared<T>, once there
    std::function<std::shared_ptr<void>(const ServiceCollection&)> factory;
    std::atomic<std::thread::id> creator{};  // the thread inside the factory
  };

  void Register(const std::type_info& type, std::shared_ptr<Entry> entry);
  std::shared_ptr<Entry> Find(std::type_index type) const;
  std::shared_ptr<void> Resolve(const std::type_info& type) const;

  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<Entry>> entries_;
};

}  // namespace drav
