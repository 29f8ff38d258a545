// The awaitables of the model handles: one request and its typed reply, or a
// reply stream. They are awaited in py::Steps coroutines, which run on the
// Python thread: a request is handed to the session when the coroutine first
// reaches its `co_await` (nothing is sent before the coroutine is driven), and
// the wait is on the reply channel, which the session's reader fills from a
// runtime thread. Destroying the frame drops the channel, which cancels the
// request.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "recipes/errors.hpp"
#include "recipes/model.hpp"
#include "recipes/py/classes.hpp"
#include "recipes/py/steps.hpp"

namespace velmora_client {

namespace model_requests {

namespace py = velmora::py;
namespace ts = tolvasen_shared::client;
namespace rq = tolvasen_shared::requests;
namespace rs = tolvasen_shared::responses;
using ItemReceiver = vintu::client::ItemReceiver<ts::Protocol>;

// A request handed to the session: its reply channel, and the request's text
// for a reply of the wrong kind.
struct Sent {
  ts::ReplyReceiver rx;
  std::string debug;

  // The payload of a reply of kind K; another kind fails naming the request.
  template <rs::Response::Kind K>
  std::expected<ts::Payload<K>, ts::Error> payload(std::optional<ts::Protocol::AskReply> reply) const {
    return ts::expect_reply<K>(std::move(reply), debug);
  }
};

// A request not sent yet, in the envelope its record travels in.
class Outgoing {
 public:
  template <class Record>
  Outgoing(Record record) : debug_(wire::debug_string(record)), request_(wrap(std::move(record))) {}

  std::expected<Sent, ts::Error> send(const ClientAndRT& client) && {
    auto rx = client.client->push(std::move(request_));
    if (!rx) return std::unexpected(std::move(rx.error()));
    return Sent{std::move(*rx), std::move(debug_)};
  }

 private:
  // Records that travel inside the front-request envelope.
  template <class Record>
  static rq::Request wrap(Record r) {
    if constexpr (std::is_constructible_v<rq::Request, Record>)
      return rq::Request(std::move(r));
    else if constexpr (std::is_constructible_v<rq::FrontRequestWithTag, Record>)
      return rq::Request(rq::FrontRequest(rq::FrontRequestWithTag(std::move(r))));
    else
      return rq::Request(rq::FrontRequest(rq::FrontRequestWithoutTag(std::move(r))));
  }

  std::string debug_;
  rq::Request request_;
};

// One request on its way: sent at the first poll, then waited for.
class Exchange {
 public:
  explicit Exchange(Outgoing request) : request_(std::move(request)) {}

  // What the reply channel delivered (nothing inside: it closed without a
  // reply), a failure to hand the request over, or nothing while waiting.
  std::optional<std::expected<std::optional<ts::Protocol::AskReply>, RecipeError>> poll_reply(const ClientAndRT& client,
                                                                                             const py::Waker& waker) {
    // Checked at every poll: in a child of fork() the request would never be
    // sent, nor its reply come. (An await already parked before the fork is
    // not polled again there: its wake-up went with the parent's queues.)
    if (client.inherited()) return std::unexpected(inherited_session_error());
    if (request_) {
      auto sent = std::move(*std::exchange(request_, std::nullopt)).send(client);
      if (!sent) return std::unexpected(RecipeError(std::move(sent.error())));
      sent_.emplace(std::move(*sent));
    }
    auto reply = sent_->rx.poll(waker.callback());
    if (!reply) return std::nullopt;
    return std::move(*reply);
  }

  // The payload of a reply of kind K, or why there is none.
  template <rs::Response::Kind K>
  std::optional<std::expected<ts::Payload<K>, RecipeError>> poll(const ClientAndRT& client, const py::Waker& waker) {
    auto reply = poll_reply(client, waker);
    if (!reply) return std::nullopt;
    if (!*reply) return std::unexpected(std::move(reply->error()));
    auto payload = sent_->payload<K>(std::move(**reply));
    if (!payload) return std::unexpected(RecipeError(std::move(payload.error())));
    return std::move(*payload);
  }

 private:
  std::optional<Outgoing> request_;
  std::optional<Sent> sent_;
};

// The sources of the waits below (named structs rather than lambdas: see
// the note at the top of py/steps.hpp).
template <rs::Response::Kind K>
struct PayloadOf {
  const ClientAndRT* client;
  Exchange exchange;
  auto operator()(const py::Waker& waker) { return exchange.poll<K>(*client, waker); }
};
struct ReplyOf {
  const ClientAndRT* client;
  Exchange exchange;
  auto operator()(const py::Waker& waker) { return exchange.poll_reply(*client, waker); }
};
struct NextItem {
  ItemReceiver* items;
  auto operator()(const py::Waker& waker) { return items->poll(waker.callback()); }
};

// `co_await exchange<K>(client, request)`: sends the request, and gives the
// payload of its reply of kind K, or the error. `client` must outlive the
// wait (a share of it is held by the coroutine's receiver).
template <rs::Response::Kind K>
py::Until<PayloadOf<K>> exchange(const ClientAndRT& client, Outgoing request) {
  return py::Until<PayloadOf<K>>(PayloadOf<K>{&client, Exchange(std::move(request))});
}

// As exchange, giving the reply as it came (nothing inside: the channel
// closed without one), for a caller that reads its kind itself.
inline py::Until<ReplyOf> exchange_reply(const ClientAndRT& client, Outgoing request) {
  return py::Until<ReplyOf>(ReplyOf{&client, Exchange(std::move(request))});
}

// Opens a reply stream for `request`: the one way a stream is set up.
inline std::expected<ItemReceiver, RecipeError> open_stream(const ClientAndRT& client, rq::Request request) {
  if (client.inherited()) return std::unexpected(inherited_session_error());
  auto rx = client.client->handle().stream_request(std::move(request));
  if (!rx) return std::unexpected(RecipeError(ts::Error(ts::WebSocketDisconnectionError{std::move(rx.error())})));
  return std::move(*rx);
}

// `co_await next_item(items)`: the next item of a stream (nothing: it ended).
// An item is taken off the stream only when the coroutine goes on with it.
inline py::Until<NextItem> next_item(ItemReceiver& items) { return py::Until<NextItem>(NextItem{&items}); }

}  // namespace model_requests

// An awaitable method of a handle H that sends `request`, waits for a reply
// of kind K, and gives Python what `finish(payload)` makes of it.
template <tolvasen_shared::responses::Response::Kind K, class H, class Finish>
velmora::py::Steps request_steps(velmora::py::Borrow<H> model, model_requests::Outgoing request, Finish finish) {
  auto reply = co_await model_requests::exchange<K>(*inner_of(*model).client, std::move(request));
  if (!reply) co_return raised(reply.error());
  co_return finish(std::move(*reply));
}

template <tolvasen_shared::responses::Response::Kind K, class H, class Record, class Finish>
PyObject* model_request(const char* name, velmora::py::Borrow<H> model, Record record, Finish finish) {
  model_requests::Outgoing request(std::move(record));
  return velmora::py::run_steps(name, velmora::py::class_name<H>(),
                                request_steps<K>(std::move(model), std::move(request), std::move(finish)));
}

}  // namespace velmora_client

namespace velmora_client::ops {

// The names every file of model-handle methods uses.
namespace py = velmora::py;
namespace ts = tolvasen_shared::client;
namespace rq = tolvasen_shared::requests;
namespace rs = tolvasen_shared::responses;
using Kind = rs::Response::Kind;

}  // namespace velmora_client::ops
