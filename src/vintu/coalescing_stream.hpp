// A write-coalescing layer for an asynchronous stream: the layer a WebSocket
// stream sits on so that many small messages leave in one socket write.
//
//   websocket::stream<coalescing_stream<beast::tcp_stream>> ws(...);
//   ws.next_layer().hold();                  // start a batch
//   co_await ws.async_write(frame_1, ...);   // completes once the bytes are
//   co_await ws.async_write(frame_2, ...);   //   copied into the layer
//   co_await ws.next_layer().async_flush(...);  // one write for the batch
//
// Concepts
//   coalescing_stream<NextLayer> is an AsyncReadStream and AsyncWriteStream
//   when NextLayer is one. Reads pass through (see Reading). A write copies its
//   bytes into the layer's buffer and completes (never inline) with the number
//   of bytes copied; the layer itself hands the buffer to NextLayer, one write
//   in flight at a time, so writes from several parties (the WebSocket layer's
//   own pongs and close frames beside the application's messages) never
//   overlap on NextLayer and keep their order.
//
// Holding
//   Outside a batch the buffer is written as soon as there is something in it
//   and no write is in flight: a lone pong or close frame is not delayed.
//   After `hold()` nothing is written until `async_flush`, unless the buffer
//   has grown to `limit` bytes: then it is written anyway and further writes
//   wait until it has room again, which bounds memory and passes back-pressure
//   on to the writer.
//
// Teardown
//   The layer is where a WebSocket stream's closing handshake ends: its
//   teardown writes what is held, then tears the next layer down, within the
//   limit given by `set_teardown_limit` if any.
//
// Threads
//   The layer's own socket writes count as continuations of the work that
//   starts them: a write the kernel takes at once completes on the thread that
//   started it, after the handler it was started from, instead of waking
//   another thread of the context to run one short handler. Under a
//   beast::basic_stream the write goes to its socket directly, because the
//   stream's own operation does not pass that on; its timeout then does not
//   cover the layer's writes, so a connection that uses both sets
//   `expires_never` once its handshake is done.
//
// Reading
//   Reads go to NextLayer unchanged; the layer notes when the last one that
//   brought bytes completed (`last_read`). A WebSocket layer above hands on
//   whole messages only, so this is what tells a peer still sending a long
//   message from one that has gone quiet.
//
// Backlog
//   `holds_bytes()` tells whether written bytes wait in the layer or are being
//   handed to NextLayer: the writer is ahead of what NextLayer takes.
//
// Errors
//   A failed write of NextLayer is kept: every waiting and every later write or
//   flush completes with that error. Bytes a write reported as copied may then
//   never have reached the peer, as with a kernel's send buffer.
//
// Shutdown
//   A write waiting for room and a waiting flush are kept by the layer, not by
//   the execution context's queues. When the context shuts down they are
//   destroyed without being run, as the WebSocket stream's own waiting
//   operations are: their handlers (often coroutines that own the stream) must
//   not keep the stream, and its socket, alive after the context has gone.
//
// Thread safety
//   Distinct objects: safe. Shared objects: unsafe; all operations run on the
//   stream's (implicit or explicit) strand.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vintu/sync.hpp"

namespace vintu {

namespace coalescing_detail {
namespace asio = boost::asio;
using boost::system::error_code;

// Completes `handler(args...)` later, never inline: queued on the stream's
// executor, then run through the handler's own associated executor. Queued as
// a continuation of the operation that completes it, so a runtime thread runs
// it next itself rather than waking another thread to take it over.
template <class Executor, class Handler, class... Args>
void post_completion(const Executor& io, Handler&& handler, Args&&... args) {
  asio::defer(io, asio::append(std::forward<Handler>(handler), std::forward<Args>(args)...));
}

template <class T>
inline constexpr bool is_basic_stream = false;
template <class Protocol, class Executor, class RatePolicy>
inline constexpr bool is_basic_stream<boost::beast::basic_stream<Protocol, Executor, RatePolicy>> = true;

// The layer's state; written only on the stream's strand. Shared with the
// handler of a write in flight, which may complete after the stream is gone.
struct State {
  using WriteHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
  using FlushHandler = asio::any_completion_handler<void(error_code)>;

  std::vector<unsigned char> pending;    // copied, not yet handed to the next layer
  std::vector<unsigned char> in_flight;  // being written by the next layer
  bool writing = false;
  bool held = false;
  bool alive = true;
  error_code failed;
  std::uint64_t appended = 0;  // bytes ever copied in
  std::uint64_t written = 0;   // bytes ever written out
  // When a read last brought bytes. Atomic: whoever watches the peer's
  // liveness may look from outside the stream's strand.
  std::atomic<std::chrono::steady_clock::time_point> last_read{};

  // A write that found the buffer full (one at most: writes do not overlap).
  struct Parked {
    std::vector<asio::const_buffer> buffers;
    WriteHandler handler;
  };
  std::optional<Parked> parked;

  struct FlushWaiter {
    std::uint64_t target;
    FlushHandler handler;
  };
  // Its elements are only ever move-constructed, never assigned: Boost 1.81's
  // move assignment of any_completion_handler recurses without end. (Two
  // waiters at once are usual: the writer's flush, and the closing handshake's.)
  std::deque<FlushWaiter> flush_waiters;

  // Copies as much of `buffers` as fits; a write into an empty buffer is taken
  // whole whatever its size.
  template <class ConstBufferSequence>
  std::size_t append(const ConstBufferSequence& buffers, std::size_t limit) {
    const std::size_t size = asio::buffer_size(buffers);
    std::size_t room = pending.size() < limit ? limit - pending.size() : 0;
    if (pending.empty()) room = size;
    std::size_t take = std::min(size, room);
    const std::size_t copied = take;
    for (auto it = asio::buffer_sequence_begin(buffers); take > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      const std::size_t n = std::min(take, b.size());
      const auto* p = static_cast<const unsigned char*>(b.data());
      pending.insert(pending.end(), p, p + n);
      take -= n;
    }
    appended += copied;
    return copied;
  }

  // Destroys the waiting handlers without running them (the context is
  // shutting down). They are taken out first: destroying one may destroy the
  // stream.
  void drop_waiting() {
    auto waiting_write = std::exchange(parked, std::nullopt);
    auto waiting_flushes = std::exchange(flush_waiters, {});
  }
};

// The completion of a read of the next layer: notes when bytes came, then
// completes the reader's own handler, whose executor, allocator, cancellation
// slot and continuation hint stay in force.
template <class Handler>
struct NoteArrival {
  Handler handler;
  std::shared_ptr<State> state;  // the stream may be gone by the time the read completes

  void operator()(error_code ec, std::size_t n) {
    if (n > 0) state->last_read.store(std::chrono::steady_clock::now(), std::memory_order_relaxed);
    std::move(handler)(ec, n);
  }

  friend bool asio_handler_is_continuation(NoteArrival* self) {
    return boost_asio_handler_cont_helpers::is_continuation(self->handler);
  }
};

struct DropWaiting {
  void operator()(const std::shared_ptr<State>& s) const { s->drop_waiting(); }
};

}  // namespace coalescing_detail

template <class NextLayer>
class coalescing_stream {
  using State = coalescing_detail::State;
  using error_code = boost::system::error_code;

 public:
  using executor_type = typename NextLayer::executor_type;
  using next_layer_type = NextLayer;

  // Bytes the buffer may hold before a held batch is written anyway.
  static constexpr std::size_t default_limit = std::size_t{1} << 20;

  template <class... Args>
  explicit coalescing_stream(Args&&... args)
      : next_(std::forward<Args>(args)...), state_(std::make_shared<State>()) {
    sync::DropAtShutdown<State, coalescing_detail::DropWaiting>::of(next_.get_executor()).add(state_);
  }

  coalescing_stream(coalescing_stream&&) = delete;
  coalescing_stream& operator=(coalescing_stream&&) = delete;

  ~coalescing_stream() { state_->alive = false; }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  void set_limit(std::size_t bytes) { limit_ = bytes; }

  // The object that owns this stream. A write the layer starts on its own
  // (nobody awaits it: the WebSocket layer's pong, or a batch past the limit)
  // keeps the owner alive until it completes, so the next layer it writes to
  // is not destroyed under it. Without an owner, whoever destroys the stream
  // must first let such a write end.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Starts a batch: writes are kept until `async_flush`.
  void hold() { state_->held = true; }

  // Ends the batch and completes once everything written before the call has
  // been handed to the next layer, or with the first write error.
  template <class FlushToken>
  auto async_flush(FlushToken&& token) {
    return boost::asio::async_initiate<FlushToken, void(error_code)>(
        [this](auto handler) {
          auto& s = *state_;
          s.held = false;
          if (s.failed || s.written >= s.appended) {
            coalescing_detail::post_completion(get_executor(), std::move(handler), s.failed);
            return;
          }
          s.flush_waiters.push_back({s.appended, State::FlushHandler(std::move(handler))});
          start_write();
        },
        token);
  }

  // Bounds the closing handshake's last step: a teardown (flush, then the
  // next layer's own teardown) still running after this long closes the
  // lowest layer, so a peer that never ends the connection does not hold it.
  void set_teardown_limit(std::chrono::steady_clock::duration limit) { teardown_limit_ = limit; }

  // What the WebSocket layer's closing handshake calls (via the free
  // `async_teardown` below).
  template <class TeardownHandler>
  void async_teardown(boost::beast::role_type role, TeardownHandler&& handler) {
    namespace asio = boost::asio;
    std::shared_ptr<asio::steady_timer> deadline;
    if (teardown_limit_) {
      deadline = std::make_shared<asio::steady_timer>(get_executor());
      deadline->expires_after(*teardown_limit_);
      deadline->async_wait([this, keep = state_](error_code ec) {
        if (!ec && keep->alive) boost::beast::get_lowest_layer(next_).close();
      });
    }
    asio::async_compose<TeardownHandler, void(error_code)>(
        [this, role, deadline, step = 0](auto& self, error_code ec = {}) mutable {
          using boost::beast::websocket::async_teardown;
          switch (step++) {
            case 0:
              async_flush(std::move(self));
              return;
            case 1:  // a failed flush still tears the connection down
              async_teardown(role, next_, std::move(self));
              return;
            default:
              if (deadline) deadline->cancel();
              self.complete(ec);
          }
        },
        handler, *this);
  }

  // When a read last brought bytes from the next layer; the epoch before any did.
  std::chrono::steady_clock::time_point last_read() const noexcept {
    return state_->last_read.load(std::memory_order_relaxed);
  }

  // Whether written bytes wait in the layer or are being handed on. On the
  // stream's strand.
  bool holds_bytes() const noexcept {
    const auto& s = *state_;
    return s.writing || !s.pending.empty() || s.parked.has_value();
  }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& buffers) {
          using Noting = coalescing_detail::NoteArrival<std::decay_t<decltype(handler)>>;
          next_.async_read_some(buffers, Noting{std::move(handler), state_});
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& buffers) {
          auto& s = *state_;
          if (s.failed || boost::asio::buffer_size(buffers) == 0) {
            coalescing_detail::post_completion(get_executor(), std::move(handler), s.failed, std::size_t{0});
            return;
          }
          if (const std::size_t copied = s.append(buffers, limit_); copied > 0) {
            coalescing_detail::post_completion(get_executor(), std::move(handler), error_code{}, copied);
            if (!s.held || s.pending.size() >= limit_) start_write();
            return;
          }
          // Full: wait for the write in flight (or start one) to make room.
          State::Parked parked{{}, State::WriteHandler(std::move(handler))};
          for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
               ++it)
            parked.buffers.emplace_back(*it);
          s.parked.emplace(std::move(parked));
          start_write();
        },
        token, buffers);
  }

 private:
  // Hands the buffer to the next layer unless a write is in flight already.
  void start_write() {
    auto& s = *state_;
    if (s.writing || s.pending.empty() || s.failed) return;
    s.writing = true;
    s.in_flight.swap(s.pending);
    Written done{this, state_, owner_.lock()};
    if constexpr (coalescing_detail::is_basic_stream<NextLayer>)
      boost::asio::async_write(next_.socket(), boost::asio::buffer(s.in_flight), std::move(done));
    else
      boost::asio::async_write(next_, boost::asio::buffer(s.in_flight), std::move(done));
  }

  // The completion of the layer's own write. (A class rather than a lambda:
  // GCC 12 fails on the lambda.)
  struct Written {
    coalescing_stream* self;
    std::shared_ptr<State> keep;
    std::shared_ptr<void> owner;  // keeps the stream's owner until the write ends

    void operator()(error_code ec, std::size_t) {
      keep->writing = false;
      // The stream is gone; so is everyone who waited on it.
      if (keep->alive) self->on_written(*keep, ec);
    }

    // Asio's hook: see "Threads" above.
    friend bool asio_handler_is_continuation(Written*) { return true; }
  };

  void on_written(State& s, error_code ec) {
    s.written += s.in_flight.size();
    s.in_flight.clear();
    const auto io = get_executor();
    if (ec) {
      s.failed = ec;
      s.pending.clear();
      if (s.parked) {
        auto parked = std::move(*s.parked);
        s.parked.reset();
        coalescing_detail::post_completion(io, std::move(parked.handler), ec, std::size_t{0});
      }
      auto waiters = std::move(s.flush_waiters);
      s.flush_waiters.clear();
      for (auto& w : waiters) coalescing_detail::post_completion(io, std::move(w.handler), ec);
      return;
    }
    if (s.parked) {
      if (const std::size_t copied = s.append(s.parked->buffers, limit_); copied > 0) {
        auto parked = std::move(*s.parked);
        s.parked.reset();
        coalescing_detail::post_completion(io, std::move(parked.handler), error_code{}, copied);
      }
    }
    // Flushes wait in the order of their targets (each is what had been
    // appended when it came), so the done ones are at the front. Popped, never
    // move-assigned: Boost 1.81's handler moves recurse without end for some
    // handlers.
    while (!s.flush_waiters.empty() && s.flush_waiters.front().target <= s.written) {
      auto done = std::move(s.flush_waiters.front().handler);
      s.flush_waiters.pop_front();
      coalescing_detail::post_completion(io, std::move(done), error_code{});
    }
    if (!s.held || s.parked || !s.flush_waiters.empty() || s.pending.size() >= limit_) start_write();
  }

  NextLayer next_;
  std::shared_ptr<State> state_;
  std::size_t limit_ = default_limit;
  std::optional<std::chrono::steady_clock::duration> teardown_limit_;
  std::weak_ptr<void> owner_;
};

// The WebSocket closing handshake ends with the next layer's teardown; what
// the layer still holds (the close frame itself) is written first.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, coalescing_stream<NextLayer>& stream, TeardownHandler&& handler) {
  stream.async_teardown(role, std::forward<TeardownHandler>(handler));
}

}  // namespace vintu

// A read's completion passes on what the reader's handler is associated with.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, vintu::coalescing_detail::NoteArrival<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const vintu::coalescing_detail::NoteArrival<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const vintu::coalescing_detail::NoteArrival<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
