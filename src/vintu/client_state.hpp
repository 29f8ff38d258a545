// The shared state of one channel client, and the handle callers hold.
//
// ClientState outlives every connection: the writer queue, the delivery
// state, the sequence counter and the maps of waiting callers carry over, which
// is what lets requests in flight survive a reconnection. Releasing it fails
// every waiting caller and ends every open stream.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vintu/delivery.hpp"
#include "vintu/frame_fault.hpp"
#include "vintu/frames.hpp"
#include "vintu/sync.hpp"

namespace vintu::client {

template <class P>
using ReplySender = typename sync::OneShot<typename P::AskReply>::Sender;
template <class P>
using ReplyReceiver = typename sync::OneShot<typename P::AskReply>::Receiver;
template <class P>
using ItemSender = typename sync::Queue<typename P::StreamItem>::Sender;
template <class P>
using ItemReceiver = typename sync::Queue<typename P::StreamItem>::Receiver;

// Messages the write task numbers and sends as data frames.
template <class P>
struct Ask {
  typename P::AskRequest request;
  ReplySender<P> reply;
};
template <class P>
struct AskStream {
  typename P::StreamRequest request;
  ItemSender<P> items;
};
template <class P>
struct EventMsg {
  typename P::ClientEvent event;
};
struct ClosedMsg {};

template <class P>
struct Msg : std::variant<Ask<P>, AskStream<P>, EventMsg<P>, ClosedMsg> {
  using std::variant<Ask<P>, AskStream<P>, EventMsg<P>, ClosedMsg>::variant;

  // The request of an Ask (its reply channel closes); nothing for other kinds.
  std::optional<typename P::AskRequest> body_from_ask() && {
    if (auto* a = std::get_if<Ask<P>>(this)) return std::move(a->request);
    return std::nullopt;
  }
  std::optional<typename P::StreamRequest> body_from_ask_stream() && {
    if (auto* a = std::get_if<AskStream<P>>(this)) return std::move(a->request);
    return std::nullopt;
  }
};

// Messages the write task sends without numbering them.
struct Resend {
  std::vector<u64> ids;
};
// The acknowledgement in ClientState is due. Every acknowledgement carries the
// whole missing set, so only the latest one need ever leave: one of these is
// queued at a time however many messages arrive before the writer runs.
struct AckDue {};
// The heartbeat period has passed: the writer sends a ping.
struct PingDue {};
// Wakes the writer to look at its cancellation; harmless when stale.
struct Interrupt {};
using ControlMsg = std::variant<AckDue, Resend, PingDue, Interrupt>;

template <class P>
using WriterMsg = std::variant<Msg<P>, ControlMsg>;

// What the read task hands to the session: a server event, or a raw text.
template <class P>
struct MessageOrRaw : std::variant<typename P::ServerEvent, std::string> {
  using std::variant<typename P::ServerEvent, std::string>::variant;

  static constexpr std::size_t kMessage = 0;
  static constexpr std::size_t kRaw = 1;

  static MessageOrRaw message(typename P::ServerEvent e) {
    return MessageOrRaw(std::in_place_index<kMessage>, std::move(e));
  }
  static MessageOrRaw raw(std::string text) { return MessageOrRaw(std::in_place_index<kRaw>, std::move(text)); }
  bool is_raw() const { return this->index() == kRaw; }
};

template <class P>
using WriterQueue = sync::Queue<WriterMsg<P>>;
template <class P>
using EventQueue = sync::Queue<MessageOrRaw<P>>;

// Reply channels of waiting callers, by request id.
template <class P>
struct ResponseHandler {
  PoisonableLock<std::unordered_map<u64, ReplySender<P>>> pending;
  PoisonableLock<std::unordered_map<u64, ItemSender<P>>> streams;
  // Set once the client is closed to its callers: read under the map's lock
  // before a caller is registered, so that none is registered after the maps
  // were emptied.
  std::atomic<bool> closed_to_callers{false};
};

template <class P>
struct ClientState {
  typename WriterQueue<P>::Sender writer_tx;
  typename EventQueue<P>::Sender event_tx;
  sync::Notify closed;
  State<ServerMessage<P>> state;
  std::atomic<u64> next_id{1};
  ResponseHandler<P> handler;

  // Stores the acknowledgement to send next, superseding an unsent one. True
  // when none was waiting, so the caller queues the AckDue.
  bool offer_ack(Ack ack) {
    std::lock_guard lock(ack_mutex_);
    const bool was_empty = !unsent_ack_;
    unsent_ack_.emplace(std::move(ack));
    return was_empty;
  }
  std::optional<Ack> take_ack() {
    std::lock_guard lock(ack_mutex_);
    return std::exchange(unsent_ack_, std::nullopt);
  }

  // The frame that ended the current connection, if one did: noted by the
  // read task (the first note counts), taken by the connection manager once
  // the connection's tasks are over.
  void note_frame_fault(FrameFault fault) {
    std::lock_guard lock(fault_mutex_);
    if (!frame_fault_) frame_fault_.emplace(std::move(fault));
  }
  std::optional<FrameFault> take_frame_fault() {
    std::lock_guard lock(fault_mutex_);
    return std::exchange(frame_fault_, std::nullopt);
  }

  // Ends the wait of every caller with `cause`: those whose reply or stream
  // is registered, and those whose request is still queued. Requests made
  // from then on are handed back at once. Only once no write task runs.
  void fail_callers(const std::string& cause) {
    auto failure = [&] { return P::channel_failure(cause); };
    Callers callers = take_callers();
    for (auto& item : callers.queued) {
      auto* msg = std::get_if<Msg<P>>(&item);
      if (!msg) continue;
      if (auto* ask = std::get_if<Ask<P>>(msg)) ask->reply.send(failure());
      if (auto* ask = std::get_if<AskStream<P>>(msg)) ask->items.send(failure());
    }
    if (callers.pending)
      for (auto& [id, reply] : *callers.pending) reply.send(failure());
    if (callers.streams)
      for (auto& [id, items] : *callers.streams) items.send(failure());
  }

  // Lets go of the session as dropping this state would: queued requests and
  // awaited replies end without a value, and requests made from then on are
  // handed back at once. The connection manager calls it before it signals
  // the end, so a caller who saw the end (a close that returned) never has a
  // request accepted that could only fail later. Only once no write task runs.
  void release() { take_callers(); }

  // Closes the client to its callers, as a close that has stopped waiting
  // for the channel's end does, while the connection manager goes on: every
  // caller still waiting (its request queued, or its reply or stream
  // registered) ends as at the release, and requests made through the handle
  // from then on are handed back at once. The manager's own messages still
  // pass, so that it closes gracefully should it reach the server again, and
  // nothing it holds for the server (the send history) is touched. Safe while
  // a write task runs: a request it has just taken is no longer registered,
  // and its caller ends the same way.
  void close_to_callers() {
    Callers callers;
    callers.queued = writer_tx.shut_gate([](const WriterMsg<P>& item) {
      auto* msg = std::get_if<Msg<P>>(&item);
      return msg != nullptr && !std::holds_alternative<ClosedMsg>(*msg);
    });
    handler.closed_to_callers.store(true);
    take_registered(callers);
  }  // the callers' channels end here, outside every lock

  // The writer queue's receiving side, taken by the write task of the current
  // connection for its whole life and put back when it ends.
  std::optional<typename WriterQueue<P>::Receiver> take_writer_rx() {
    std::lock_guard lock(writer_rx_mutex_);
    return std::exchange(writer_rx_, std::nullopt);
  }
  void return_writer_rx(typename WriterQueue<P>::Receiver rx) {
    std::lock_guard lock(writer_rx_mutex_);
    writer_rx_.emplace(std::move(rx));
  }

  struct Created {
    std::shared_ptr<ClientState> state;
    typename WriterQueue<P>::Sender client_tx;
    typename EventQueue<P>::Receiver events;
  };

  static Created create() {
    auto [wtx, wrx] = WriterQueue<P>::create();
    auto [etx, erx] = EventQueue<P>::create();
    auto st = std::make_shared<ClientState>();
    st->writer_tx = wtx;
    st->event_tx = std::move(etx);
    st->writer_rx_.emplace(std::move(wrx));
    // The callers' sender is gated: close_to_callers shuts it out, and not the state's own.
    return Created{std::move(st), wtx.gated(), std::move(erx)};
  }

 private:
  // Everything a caller still waits on, taken out of the state; the writer
  // queue is closed, so later requests are handed back at once.
  struct Callers {
    std::vector<WriterMsg<P>> queued;
    std::optional<std::unordered_map<u64, ReplySender<P>>> pending;
    std::optional<std::unordered_map<u64, ItemSender<P>>> streams;
  };
  Callers take_callers() {
    Callers callers;
    if (auto rx = take_writer_rx()) {
      while (auto item = rx->try_receive()) callers.queued.push_back(std::move(*item));
      rx->close();
    }
    take_registered(callers);
    return callers;
  }
  // The callers registered for a reply or a stream.
  void take_registered(Callers& callers) {
    if (auto pending = handler.pending.with([](auto& m) { return std::exchange(m, {}); }))
      callers.pending = std::move(*pending);
    if (auto streams = handler.streams.with([](auto& m) { return std::exchange(m, {}); }))
      callers.streams = std::move(*streams);
  }

  std::mutex ack_mutex_;
  std::optional<Ack> unsent_ack_;
  std::mutex fault_mutex_;
  std::optional<FrameFault> frame_fault_;
  std::mutex writer_rx_mutex_;
  std::optional<typename WriterQueue<P>::Receiver> writer_rx_;
};

// What callers hold. Every operation only queues a message and returns; the
// handle's drop cancels the client as `close` does. The handle does not keep
// the client state alive: it reaches it only to close it to callers.
template <class P>
class ClientHandle {
 public:
  ClientHandle(std::string uri, typename WriterQueue<P>::Sender tx, sync::CancellationToken token, sync::Notify ended,
               std::weak_ptr<ClientState<P>> state)
      : uri_(std::move(uri)),
        tx_(std::move(tx)),
        token_(std::move(token)),
        ended_(std::move(ended)),
        state_(std::move(state)) {}
  ClientHandle(ClientHandle&& o) noexcept
      : uri_(std::move(o.uri_)),
        tx_(std::move(o.tx_)),
        token_(o.token_),
        ended_(o.ended_),
        state_(std::move(o.state_)),
        armed_(std::exchange(o.armed_, false)) {}
  ClientHandle& operator=(ClientHandle&&) = delete;
  ~ClientHandle() {
    if (armed_) token_.cancel();
  }

  const std::string& uri() const { return uri_; }

  // The receiver of the reply, or the request back when the writer queue is gone.
  std::expected<ReplyReceiver<P>, typename P::AskRequest> request(typename P::AskRequest req) const {
    auto [reply_tx, reply_rx] = sync::OneShot<typename P::AskReply>::create();
    auto back = tx_.send(WriterMsg<P>(Msg<P>(Ask<P>{std::move(req), std::move(reply_tx)})));
    if (back) return std::unexpected(*std::move(std::get<Msg<P>>(*back)).body_from_ask());
    return std::move(reply_rx);
  }

  // The receiver of the stream's items, or the request back when the writer queue is gone.
  std::expected<ItemReceiver<P>, typename P::StreamRequest> stream_request(typename P::StreamRequest req) const {
    auto [items_tx, items_rx] = sync::Queue<typename P::StreamItem>::create();
    auto back = tx_.send(WriterMsg<P>(Msg<P>(AskStream<P>{std::move(req), std::move(items_tx)})));
    if (back) return std::unexpected(*std::move(std::get<Msg<P>>(*back)).body_from_ask_stream());
    return std::move(items_rx);
  }

  // Nothing when queued; the event back when the writer queue is gone.
  std::optional<typename P::ClientEvent> notify(typename P::ClientEvent event) const {
    auto back = tx_.send(WriterMsg<P>(Msg<P>(EventMsg<P>{std::move(event)})));
    if (back) return std::move(std::get<EventMsg<P>>(std::get<Msg<P>>(*back)).event);
    return std::nullopt;
  }

  // Starts the graceful close: the connection manager sees the cancellation.
  void close() {
    armed_ = false;
    token_.cancel();
  }

  // Cancels the client without disarming the drop guard (a second cancel is harmless).
  void cancel_token() const { token_.cancel(); }

  // See ClientState::close_to_callers. Once the state is gone, so is the
  // writer queue, and there is nothing left to close.
  void close_to_callers() const {
    if (auto st = state_.lock()) st->close_to_callers();
  }

  // Waits for the connection manager's end signal (consuming it).
  template <class Token = boost::asio::use_awaitable_t<>>
  auto closed(Token&& token = {}) const {
    return ended_.async_wait(std::forward<Token>(token));
  }
  const sync::Notify& ended() const { return ended_; }

 private:
  std::string uri_;
  typename WriterQueue<P>::Sender tx_;
  sync::CancellationToken token_;
  sync::Notify ended_;
  std::weak_ptr<ClientState<P>> state_;
  bool armed_ = true;
};

}  // namespace vintu::client
