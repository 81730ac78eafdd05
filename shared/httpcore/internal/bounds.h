#pragma once
// The memory bound: the bytes that request bodies and grown read buffers
// hold at once, shared by every connection of a server, and the body type
// that reads a request's body into a buffer held against it.

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace httpcore::internal {

// The bytes that requests hold against Options::body_memory, shared by
// every connection of the server; a limit of 0 counts nothing.
class MemoryBound {
 public:
  explicit MemoryBound(size_t limit) : limit_(limit) {}
  bool Take(size_t n) {
    if (limit_ == 0) return true;
    size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  // Whether `n` more bytes would fit now; nothing is taken.
  bool Fits(size_t n) const {
    return limit_ == 0 || n <= limit_ - held_.load(std::memory_order_relaxed);
  }
  void Give(size_t n) {
    if (limit_ != 0) held_.fetch_sub(n, std::memory_order_relaxed);
  }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

// What one connection holds of the bound for one purpose; used on the
// connection's strand only.
class Tally {
 public:
  explicit Tally(MemoryBound& bound) : bound_(bound) {}
  ~Tally() { Set(0); }
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;
  size_t held() const { return n_; }
  // Holds `n` bytes in all from now on; false, and nothing changed, when
  // the bound has no room for the growth. Shrinking always succeeds.
  bool Set(size_t n) {
    if (n > n_ && !bound_.Take(n - n_)) return false;
    if (n < n_) bound_.Give(n_ - n);
    n_ = n;
    return true;
  }

 private:
  MemoryBound& bound_;
  size_t n_ = 0;
};

// The request body, read into a string whose buffer is held against the
// bound as it grows with the bytes that arrive: by doubling, up to the
// announced length when there is one. Nothing is held for a length only
// announced: heads announcing the largest bodies, sent without a body byte,
// had held the whole bound and every later body was answered 503.
struct CountedBody {
  struct value_type {
    std::string text;
    Tally* tally = nullptr;
    std::uint64_t announced = 0;  // the Content-Length; 0 when none
  };

  // The buffer grows to `want` bytes. The old one, freed once its bytes are
  // copied, is not counted beside it: a body the room fits is read whole
  // however it arrives, and one copy at a time on each I/O thread is all
  // the bound lets pass. False when the bound has no room.
  static bool Grow(value_type& b, size_t want) {
    if (want <= b.text.capacity()) return true;
    if (b.tally != nullptr && !b.tally->Set(want)) return false;
    {
      std::string bigger;
      bigger.reserve(want);  // from empty, exactly `want`
      bigger.append(b.text);
      b.text.swap(bigger);
    }
    if (b.tally != nullptr) b.tally->Set(b.text.capacity());
    return true;
  }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& b) : b_(b) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      b_.announced = length ? *length : 0;
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const size_t n = boost::beast::buffer_bytes(buffers);
      std::string& s = b_.text;
      if (n > s.capacity() - s.size()) {
        size_t want = std::max({s.size() + n, 2 * s.capacity(), kFirstGrowth});
        if (b_.announced != 0 && want > b_.announced) {
          want = std::max(s.size() + n, static_cast<size_t>(b_.announced));
        }
        if (!Grow(b_, want)) {
          ec = NoRoom();
          return 0;
        }
      }
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        s.append(static_cast<const char*>(b.data()), b.size());
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    static constexpr size_t kFirstGrowth = 4096;
    value_type& b_;
  };

  static boost::beast::error_code NoRoom() {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
};

}  // namespace httpcore::internal
