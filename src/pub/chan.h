// A bounded first-in first-out queue that stands in for a channel: senders wait while it is
// full, receivers wait while it is empty, and Close wakes everyone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tavmira::pub {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity ? capacity : 1) {}

  // Waits for room; false when the queue was closed.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Without waiting; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Waits for a value; none once the queue is closed and drained, or when stop is requested.
  std::optional<T> Recv(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (st.stop_possible()) {
      not_empty_.wait(lk, st, [&] { return closed_ || !q_.empty(); });
    } else {
      not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    }
    return PopLocked();
  }

  // Waits until a value is there without taking it; false once closed and drained, or when
  // stop is requested. Lets a receiver take the value under a lock of its own.
  bool WaitReady(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (st.stop_possible()) {
      not_empty_.wait(lk, st, [&] { return closed_ || !q_.empty(); });
    } else {
      not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    }
    return !q_.empty();
  }

  // Waits until deadline at most; none on time-out, or once closed and drained.
  template <class Clock, class Dur>
  std::optional<T> RecvUntil(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    not_empty_.wait_until(lk, deadline, [&] { return closed_ || !q_.empty(); });
    return PopLocked();
  }

  // Without waiting.
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;  // guards q_ and closed_
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace tavmira::pub
