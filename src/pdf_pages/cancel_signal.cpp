#include "pdf_pages/cancel_signal.h"

#include <condition_variable>
#include <mutex>

namespace velmora::pdf_pages {

namespace detail {
struct CancelChannel {
  std::mutex mutex;
  std::condition_variable completed;
  bool done = false;
  bool fired = false;

  void complete(bool by_fire) {
    {
      std::lock_guard guard(mutex);
      if (done) return;
      done = true;
      fired = by_fire;
    }
    completed.notify_all();
  }
};
}  // namespace detail

CancelSignalSender& CancelSignalSender::operator=(CancelSignalSender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->complete(false);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

CancelSignalSender::~CancelSignalSender() {
  if (channel_) channel_->complete(false);
}

void CancelSignalSender::fire() {
  if (!channel_) return;
  channel_->complete(true);
  channel_.reset();
}

bool CancelSignalReceiver::is_complete() const {
  std::lock_guard guard(channel_->mutex);
  return channel_->done;
}

bool CancelSignalReceiver::was_fired() const {
  std::lock_guard guard(channel_->mutex);
  return channel_->fired;
}

bool CancelSignalReceiver::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(channel_->mutex);
  return channel_->completed.wait_for(lock, timeout, [&] { return channel_->done; });
}

std::pair<CancelSignalSender, CancelSignalReceiver> make_cancel_signal() {
  auto channel = std::make_shared<detail::CancelChannel>();
  return {CancelSignalSender(channel), CancelSignalReceiver(channel)};
}

}  // namespace velmora::pdf_pages
