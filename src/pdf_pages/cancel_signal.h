// cancel_signal.h: a one-shot channel that carries no value, for stopping one waiting engine
// call. The receiver completes when the sender fires and also when the sender is dropped
// without firing: both mean stop. Thread-safe; the sender is movable, not copyable.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

namespace velmora::pdf_pages {

namespace detail {
struct CancelChannel;
}

class CancelSignalSender {
 public:
  CancelSignalSender(CancelSignalSender&&) noexcept = default;
  CancelSignalSender& operator=(CancelSignalSender&& other) noexcept;
  CancelSignalSender(const CancelSignalSender&) = delete;
  CancelSignalSender& operator=(const CancelSignalSender&) = delete;
  // Dropping an unfired sender completes the receiver as well.
  ~CancelSignalSender();

  // Completes the receiver, as fired. The sender is spent afterwards.
  void fire();

 private:
  friend std::pair<CancelSignalSender, class CancelSignalReceiver> make_cancel_signal();
  explicit CancelSignalSender(std::shared_ptr<detail::CancelChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::CancelChannel> channel_;
};

class CancelSignalReceiver {
 public:
  // True once the sender fired or was dropped.
  bool is_complete() const;
  // True when the sender fired (false while pending and when it was only dropped).
  bool was_fired() const;
  // Waits up to `timeout`; true when complete.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  friend std::pair<CancelSignalSender, CancelSignalReceiver> make_cancel_signal();
  explicit CancelSignalReceiver(std::shared_ptr<detail::CancelChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::CancelChannel> channel_;
};

std::pair<CancelSignalSender, CancelSignalReceiver> make_cancel_signal();

}  // namespace velmora::pdf_pages
