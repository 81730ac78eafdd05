#pragma once
// A singly linked FIFO with no lock of its own: one task at a time may use a
// Queue, and the owner says which.

#include <cstdint>
#include <optional>
#include <utility>

namespace queueTunsafe {

template <class T>
class Queue {
 public:
  struct elementT {
    T value;
    elementT* next = nullptr;
  };
  // Position of a walk with NextItem; nullptr starts at the head.
  using Cursor = const elementT*;
  struct Item {
    const T* value;  // nullptr at the end of the list
    Cursor next;     // the cursor for the following call
  };

  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { Init(); }

  // Empties the list.
  void Init() {
    // A loop, not recursive destruction: a long list must not exhaust the stack.
    while (head_ != nullptr) {
      elementT* next = head_->next;
      delete head_;
      head_ = next;
    }
    tail_ = nullptr;
    size_ = 0;
  }

  std::int64_t Len() const { return size_; }

  void EnqueueTUnsafe(T value) {
    auto* e = new elementT{std::move(value), nullptr};
    if (tail_ == nullptr) {
      head_ = e;
    } else {
      tail_->next = e;
    }
    tail_ = e;
    ++size_;
  }

  std::optional<T> DequeueTUnsafe() {
    if (head_ == nullptr) return std::nullopt;
    elementT* e = head_;
    head_ = e->next;
    if (head_ == nullptr) tail_ = nullptr;
    --size_;
    std::optional<T> value(std::move(e->value));
    delete e;
    return value;
  }

  Item NextItem(Cursor cursor) const {
    Cursor e = cursor == nullptr ? head_ : cursor->next;
    if (e == nullptr) return {nullptr, nullptr};
    return {&e->value, e};
  }

 private:
  std::int64_t size_ = 0;
  elementT* head_ = nullptr;
  elementT* tail_ = nullptr;
};

}  // namespace queueTunsafe
