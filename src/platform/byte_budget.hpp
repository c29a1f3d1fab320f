#pragma once
// Memory for what is in flight, all together: each holder takes a share of a
// fixed number of bytes before it makes room for them, and gives it back (or
// part of it) as it lets go. Holders that find the budget spent wait their
// turn, first come, first served. The tunnel has two: one for the requests it
// has read and not yet passed on, one for the responses on their way back.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace korvane::platform {

template <class T>
class BoundedQueue;

class ByteBudget {
  // The queue's admission rule is the budget: each share is one entry, resized
  // where it waits however often the share grows or shrinks, that no consumer
  // takes, only the share itself when it ends.
  using Entries = BoundedQueue<std::uint64_t>;

 public:
  // A share larger than `bytes` is granted only while nothing else is held.
  // No share counts less than `min_share`: where each holder costs memory of
  // its own beyond the bytes it holds, this bounds how many the budget admits.
  ByteBudget(const boost::asio::any_io_executor& ex, std::size_t bytes, std::size_t min_share = 0);

  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share() { release(); }

    // What the share counts: at least the budget's `min_share`.
    std::size_t bytes() const { return bytes_; }
    // Grows to `total` at once, or not at all: a share that is in use never
    // waits for more, so no two of them can wait on each other.
    bool try_grow_to(std::size_t total);
    void shrink_to(std::size_t total);
    void release();

   private:
    friend class ByteBudget;
    std::shared_ptr<Entries> entries_;
    std::uint64_t id_ = 0;
    std::size_t bytes_ = 0;
    std::size_t min_share_ = 0;
  };

  // Waits its turn until `bytes` are free; nothing when that takes longer
  // than `limit`.
  boost::asio::awaitable<std::optional<Share>> take(std::size_t bytes, std::chrono::milliseconds limit) const;
  std::size_t in_use() const;
  // Shares held now: what the budget keeps, one entry each.
  std::size_t shares() const;

 private:
  std::shared_ptr<Entries> entries_;
  std::shared_ptr<std::atomic<std::uint64_t>> ids_;
  std::size_t min_share_;
};

}  // namespace korvane::platform
