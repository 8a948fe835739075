/*
 * Links one sender and one receiver through a shared CancelChannel, whose `done` flag goes from
 * false to true once, under its mutex. Firing, destroying or assigning over a sender all end in
 * complete(), and wait_for() blocks until `done` is set or the time runs out. `fired` tells the
 * two endings apart.
 */
#include "pdf_pages/cancel_signal.h"

#include <condition_variable>

#include "platform/mutex.h"

namespace velmora::pdf_pages {

namespace detail {
struct CancelChannel {
  platform::Mutex mutex;
  std::condition_variable completed;
  bool done GUARDED_BY(mutex) = false;
  bool fired GUARDED_BY(mutex) = false;

  void complete(bool by_fire) {
    {
      platform::MutexLock guard(mutex);
      // The first completion wins: a later one returns before it can change `fired` or notify
      // again.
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
    // The move leaves `other` with a null channel, so its destructor completes nothing.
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
  platform::MutexLock guard(channel_->mutex);
  return channel_->done;
}

bool CancelSignalReceiver::was_fired() const {
  platform::MutexLock guard(channel_->mutex);
  return channel_->fired;
}

bool CancelSignalReceiver::wait_for(std::chrono::milliseconds timeout) const {
  platform::MutexLock lock(channel_->mutex);
  return lock.wait_for(channel_->completed, timeout, [&] {
    channel_->mutex.assert_held();
    return channel_->done;
  });
}

std::pair<CancelSignalSender, CancelSignalReceiver> make_cancel_signal() {
  auto channel = std::make_shared<detail::CancelChannel>();
  return {CancelSignalSender(channel), CancelSignalReceiver(channel)};
}

}  // namespace velmora::pdf_pages
