// The awaitables of the model handles that send one request and read its
// typed reply. The body is polled on the Python thread: it hands the request
// to the session at its first poll (nothing is sent before the coroutine is
// driven) and then waits on the reply channel, which the session's reader
// fills from a runtime thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "recipes/errors.hpp"
#include "recipes/model.hpp"
#include "recipes/py/classes.hpp"
#include "recipes/py/coroutine.hpp"

namespace velmora_client {

namespace model_requests {

namespace py = velmora::py;
namespace ts = tolvasen_shared::client;
namespace rq = tolvasen_shared::requests;
namespace rs = tolvasen_shared::responses;

// One request on its way: sent at the first poll, then waited for.
class Exchange {
 public:
  template <class Record>
  explicit Exchange(Record record) : debug_(wire::debug_string(record)), request_(rq::Request(wrap(std::move(record)))) {}

  // What the reply channel delivered (nothing inside: it closed without a
  // reply), a failure to hand the request over, or nothing while waiting.
  std::optional<std::expected<std::optional<ts::Protocol::AskReply>, RecipeError>> poll_reply(const ClientAndRT& client,
                                                                                             const py::Waker& waker) {
    if (request_) {
      auto rx = client.client->push(*std::exchange(request_, std::nullopt));
      if (!rx) return std::unexpected(RecipeError(std::move(rx.error())));
      rx_.emplace(std::move(*rx));
    }
    auto reply = rx_->poll(waker.callback());
    if (!reply) return std::nullopt;
    return std::move(*reply);
  }

  // The payload of a reply of kind K; another kind fails naming the request.
  template <rs::Response::Kind K>
  std::optional<std::expected<ts::Payload<K>, RecipeError>> poll(const ClientAndRT& client, const py::Waker& waker) {
    auto reply = poll_reply(client, waker);
    if (!reply) return std::nullopt;
    if (!*reply) return std::unexpected(std::move(reply->error()));
    auto payload = ts::expect_reply<K>(std::move(**reply), debug_);
    if (!payload) return std::unexpected(RecipeError(std::move(payload.error())));
    return std::move(*payload);
  }

 private:
  // Records that travel inside the front-request envelope.
  template <class Record>
  static auto wrap(Record r) {
    if constexpr (std::is_constructible_v<rq::Request, Record>)
      return r;
    else if constexpr (std::is_constructible_v<rq::FrontRequestWithTag, Record>)
      return rq::FrontRequest(rq::FrontRequestWithTag(std::move(r)));
    else
      return rq::FrontRequest(rq::FrontRequestWithoutTag(std::move(r)));
  }

  std::string debug_;
  std::optional<rq::Request> request_;
  std::optional<ts::ReplyReceiver> rx_;
};

}  // namespace model_requests

// An awaitable method of a handle H: sends `record`, waits for a reply of
// kind K, and gives Python what `finish(payload)` makes of it.
template <class H, tolvasen_shared::responses::Response::Kind K, class Finish>
struct ModelRequestJob {
  velmora::py::Borrow<H> model;
  model_requests::Exchange exchange;
  Finish finish;

  velmora::py::Poll poll(const velmora::py::Waker& waker) {
    auto r = exchange.template poll<K>(*inner_of(*model).client, waker);
    if (!r) return velmora::py::Pending{};
    if (!*r) return raised(r->error());
    return finish(std::move(**r));
  }
};

template <tolvasen_shared::responses::Response::Kind K, class H, class Record, class Finish>
PyObject* model_request(const char* name, velmora::py::Borrow<H> model, Record record, Finish finish) {
  return velmora::py::run_polled(name, velmora::py::class_name<H>(),
                                 ModelRequestJob<H, K, Finish>{std::move(model), model_requests::Exchange(std::move(record)),
                                                               std::move(finish)});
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
