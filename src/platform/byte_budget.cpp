/*
 * Counts bytes in use by keeping one queue entry per share, holding only the share's number.
 * Taking a share queues an entry, resizing changes the entry's size in place, and releasing
 * removes it, which may let the next waiter in.
 */
#include "platform/byte_budget.hpp"

#include "platform/bounded_queue.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace korvane::platform {

// With no limit on entries, only bytes decide admission.
ByteBudget::ByteBudget(const boost::asio::any_io_executor& ex, std::size_t bytes, std::size_t min_share)
    : entries_(std::make_shared<Entries>(ex, QueueLimits{SIZE_MAX, bytes})),
      ids_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      min_share_(min_share) {}

boost::asio::awaitable<std::optional<ByteBudget::Share>> ByteBudget::take(std::size_t bytes,
                                                                          std::chrono::milliseconds limit) const {
  // Drawn before the wait, so a take that times out leaves a gap but numbers stay unique.
  const std::uint64_t id = ++*ids_;
  // With a minimum of 64, asking for 10 counts 64.
  const std::size_t counted = std::max(bytes, min_share_);
  if (!co_await entries_->send_until(id, counted, std::chrono::steady_clock::now() + limit)) co_return std::nullopt;
  std::optional<Share> share(std::in_place);
  share->entries_ = entries_;
  share->id_ = id;
  share->bytes_ = counted;
  share->min_share_ = min_share_;
  co_return share;
}

std::size_t ByteBudget::in_use() const { return entries_->bytes(); }

std::size_t ByteBudget::shares() const { return entries_->size(); }

ByteBudget::Share::Share(Share&& other) noexcept
    : entries_(std::move(other.entries_)),
      id_(other.id_),
      bytes_(std::exchange(other.bytes_, 0)),
      min_share_(other.min_share_) {}

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // The old entry must go first, or its bytes would stay counted for good.
    release();
    entries_ = std::move(other.entries_);
    id_ = other.id_;
    bytes_ = std::exchange(other.bytes_, 0);
    min_share_ = other.min_share_;
  }
  return *this;
}

bool ByteBudget::Share::try_grow_to(std::size_t total) {
  if (!entries_) return false;
  // A smaller total succeeds and changes nothing.
  if (total <= bytes_) return true;
  const std::uint64_t id = id_;
  if (!entries_->try_resize_if([id](std::uint64_t e) { return e == id; }, total)) return false;
  bytes_ = total;
  return true;
}

void ByteBudget::Share::shrink_to(std::size_t total) {
  // With a minimum of 64, `shrink_to(0)` leaves 64.
  total = std::max(total, min_share_);
  if (!entries_ || total >= bytes_) return;
  const std::uint64_t id = id_;
  entries_->try_resize_if([id](std::uint64_t e) { return e == id; }, total);
  bytes_ = total;
}

void ByteBudget::Share::release() {
  // Emptying the handle first makes a second release do nothing.
  if (auto entries = std::exchange(entries_, nullptr)) {
    const std::uint64_t id = id_;
    entries->take_if([id](std::uint64_t e) { return e == id; });
  }
  bytes_ = 0;
}

}  // namespace korvane::platform
