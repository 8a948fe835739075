// state_store.h: the shared state objects, kept by key without knowing their types.
//
// Each subsystem defines the states it owns and a key for each, in its own headers, as an
// inline constant (`inline constexpr commands::StateKey<PngCache> kPngCacheState{"PngCache"}`); the
// composition root builds the objects at start-up and puts them in the application's store.
// A key is known by its address, so two keys never meet even when they print the same type
// name (one state seen by two subsystems through two types). The name is what describe prints
// and what the error text of a missing state says.
//
// The store is filled before the first command can arrive and only read after that (tests may
// put or remove a state before they start anything that reads it): it takes no lock.
#pragma once

#include <map>
#include <memory>
#include <string_view>
#include <utility>

namespace velmora::commands {

class StateKeyBase;

// A row's declaration of one state, under the parameter name its missing-state error uses.
struct StateParam {
  const StateKeyBase* key = nullptr;
  std::string_view name;
};

class StateKeyBase {
 public:
  explicit constexpr StateKeyBase(std::string_view type_name) : type_name_(type_name) {}
  // Known by address: a copy would be another key.
  StateKeyBase(const StateKeyBase&) = delete;
  StateKeyBase& operator=(const StateKeyBase&) = delete;

  constexpr std::string_view type_name() const { return type_name_; }
  constexpr StateParam as(std::string_view parameter_name) const { return {this, parameter_name}; }

 private:
  std::string_view type_name_;
};

// The key of a state of type T (which may be const: then it is only ever read).
template <class T>
class StateKey : public StateKeyBase {
 public:
  using StateKeyBase::StateKeyBase;
};

class StateStore {
 public:
  // Puts `state` under `key`, replacing what was there.
  template <class T>
  void put(const StateKey<T>& key, std::shared_ptr<T> state) {
    states_.insert_or_assign(&key, std::shared_ptr<const void>(std::move(state)));
  }
  void remove(const StateKeyBase& key) { states_.erase(&key); }

  bool has(const StateKeyBase& key) const {
    auto it = states_.find(&key);
    return it != states_.end() && it->second != nullptr;
  }
  // The state under `key`, or none.
  template <class T>
  std::shared_ptr<T> find(const StateKey<T>& key) const {
    auto it = states_.find(&key);
    if (it == states_.end()) return nullptr;
    // Put through the same key, so it holds a T.
    return std::static_pointer_cast<T>(std::const_pointer_cast<void>(it->second));
  }
  // The state under `key`; a state that is not there is a fault in the caller, which aborts
  // naming it.
  template <class T>
  T& get(const StateKey<T>& key) const {
    std::shared_ptr<T> found = find(key);
    if (found == nullptr) missing(key);
    return *found;
  }

 private:
  [[noreturn]] static void missing(const StateKeyBase& key);
  std::map<const StateKeyBase*, std::shared_ptr<const void>> states_;
};

}  // namespace velmora::commands
