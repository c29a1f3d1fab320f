#include "platform/byte_budget.hpp"

#include "platform/bounded_queue.hpp"

#include <cstdint>
#include <utility>

namespace korvane::platform {

ByteBudget::ByteBudget(const boost::asio::any_io_executor& ex, std::size_t bytes)
    : entries_(std::make_shared<Entries>(ex, QueueLimits{SIZE_MAX, bytes})),
      ids_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

boost::asio::awaitable<std::optional<ByteBudget::Share>> ByteBudget::take(std::size_t bytes,
                                                                          std::chrono::milliseconds limit) const {
  const std::uint64_t id = ++*ids_;
  if (!co_await entries_->send_until(id, bytes, std::chrono::steady_clock::now() + limit)) co_return std::nullopt;
  std::optional<Share> share(std::in_place);
  share->entries_ = entries_;
  share->ids_ = ids_;
  share->id_ = id;
  share->bytes_ = bytes;
  co_return share;
}

std::size_t ByteBudget::in_use() const { return entries_->bytes(); }

ByteBudget::Share::Share(Share&& other) noexcept
    : entries_(std::move(other.entries_)),
      ids_(std::move(other.ids_)),
      id_(other.id_),
      bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    entries_ = std::move(other.entries_);
    ids_ = std::move(other.ids_);
    id_ = other.id_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool ByteBudget::Share::try_grow_to(std::size_t total) {
  if (!entries_) return false;
  if (total <= bytes_) return true;
  // A second entry under the same id: both go when the share does.
  if (!entries_->try_send(id_, total - bytes_)) return false;
  bytes_ = total;
  return true;
}

void ByteBudget::Share::shrink_to(std::size_t total) {
  if (!entries_ || total >= bytes_) return;
  // The new entry goes in before the old ones leave, so the bytes freed can
  // never be promised twice.
  const std::uint64_t old = id_;
  id_ = ++*ids_;
  entries_->push(id_, total);
  entries_->take_if([old](std::uint64_t id) { return id == old; });
  bytes_ = total;
}

void ByteBudget::Share::release() {
  if (auto entries = std::exchange(entries_, nullptr)) {
    const std::uint64_t id = id_;
    entries->take_if([id](std::uint64_t e) { return e == id; });
  }
  bytes_ = 0;
}

}  // namespace korvane::platform
