#include "recipes/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "logging/log.hpp"
#include "recipes/py/classes.hpp"
#include "recipes/py/coroutine.hpp"
#include "recipes/setup.hpp"
#include "vintu/sync.hpp"

namespace velmora_client {

namespace py = velmora::py;
namespace ts = tolvasen_shared::client;

constexpr std::string_view kTarget = "velmora_client::client";
constexpr unsigned long long kDefaultTtlSeconds = 30;

}  // namespace velmora_client

template <>
struct velmora::py::Class<velmora_client::VelmoraClient> {
  static PyType_Spec* spec();
};

namespace velmora_client {

namespace {

using Started = std::expected<ts::Client, ts::BuildClientError>;

// The text of a refused upgrade, for the error of a failed start.
std::optional<std::string> refusal_text(const ts::BuildClientError& e) {
  const auto* ws = std::get_if<ts::WebSocketClientError>(&e);
  if (!ws) return std::nullopt;
  const auto* inner = std::get_if<vintu::client::error::WebSocketError>(&ws->error);
  if (!inner || !inner->error.refusal) return std::nullopt;
  const auto& r = *inner->error.refusal;
  std::string head = "Parts {\n    status: " + std::to_string(r.status) + ",\n    version: HTTP/1.1,\n    headers: {";
  if (r.headers.empty()) {
    head += "},\n}";
  } else {
    head += "\n";
    for (const auto& [k, v] : r.headers) {
      std::string kq, vq;
      wire::debug_append_str(kq, k);
      wire::debug_append_str(vq, v);
      head += "        " + kq + ": " + vq + ",\n";
    }
    head += "    },\n}";
  }
  std::string body = "None";
  if (!r.body.empty()) {
    if (wire::utf8_valid(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size())) {
      std::string q;
      wire::debug_append_str(q, r.body);
      body = "Some(Some(" + q + "))";
    } else {
      body = "Some(None)";
    }
  }
  return head + "\nbody: " + body;
}

RecipeError prettify(ts::BuildClientError e) {
  if (auto text = refusal_text(e)) return RecipeError(HttpError{std::move(*text)});
  return RecipeError(std::move(e));
}

class GetClientBody final : public py::Body {
 public:
  explicit GetClientBody(ts::SessionOptions options) : options_(std::move(options)) {}

  ~GetClientBody() override {
    // Dropping the body before the start finished drops the runtime with its task.
    rx_.reset();
    rt_.reset();
  }

  py::Poll poll(const py::Waker& waker) override {
    if (!rt_) {
      init_once();
      rt_ = Runtime::start(3, "velmora-client");
      if (auto token = py::env("CF_ACCESS_TOKEN")) {
        logging::info(kTarget, "CF_ACCESS_TOKEN found, adding to headers");
        options_.headers.value()["cf-access-token"] = *token;
      }
      auto [tx, rx] = vintu::sync::OneShot<Started>::create();
      rx_.emplace(std::move(rx));
      auto ex = rt_->executor();
      boost::asio::co_spawn(
          ex,
          [ex, options = options_, tx = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
            tx.send(co_await ts::get_client_with_auth(ex, std::move(options)));
          },
          [](std::exception_ptr e) {
            if (e) panic("unrecoverable join error");
          });
    }
    if (!rx_->ready()) {
      if (!registered_) {
        registered_ = true;
        rx_->on_ready(waker.callback());
      }
      return py::Pending{};
    }
    auto result = rx_->take();
    if (!result) panic("unrecoverable join error");
    if (!*result) {
      auto error = prettify(std::move(result->error()));
      rx_.reset();
      rt_.reset();
      return error;
    }
    auto inner = std::make_shared<ClientAndRT>();
    inner->client = std::make_unique<ts::Client>(std::move(**result));
    inner->project = options_.project.value_or("default");
    inner->rt = std::move(rt_);
    PyObject* obj = py::wrap(VelmoraClient{std::move(inner)});
    if (!obj) return RecipeError(capture_python_error());
    return py::Ref::steal(obj);
  }

 private:
  ts::SessionOptions options_;
  std::shared_ptr<Runtime> rt_;
  std::optional<vintu::sync::OneShot<Started>::Receiver> rx_;
  bool registered_ = false;
};

PyObject* get_client(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Signature sig{"get_client",
                                 {"addr", "num_gpus", "api_key", "project", "compute_pool", "job_id", "default_headers",
                                  "ttl_after_disconnect_s", "name"},
                                 2};
  std::vector<PyObject*> a;
  if (!py::bind(sig, args, nargs, kwnames, a)) return nullptr;
  ts::SessionOptions o;
  unsigned long long gpus;
  std::optional<unsigned long long> ttl = kDefaultTtlSeconds;
  std::optional<std::map<std::string, std::string>> headers;
  if (!py::arg_string(a[0], "addr", o.addr) || !py::arg_u64(a[1], "num_gpus", gpus) ||
      !py::arg_opt_string(a[2], "api_key", o.api_key) || !py::arg_opt_string(a[3], "project", o.project) ||
      !py::arg_opt_string(a[4], "compute_pool", o.compute_pool) || !py::arg_opt_string(a[5], "job_id", o.job_id) ||
      !py::arg_opt_str_dict(a[6], "default_headers", headers) ||
      (a[7] && !py::arg_opt_u64(a[7], "ttl_after_disconnect_s", ttl)) || !py::arg_opt_string(a[8], "name", o.name))
    return nullptr;
  o.num_gpus = static_cast<wire::usize>(gpus);
  o.ttl_after_disconnect_s = ttl;
  if (!o.api_key) o.api_key = py::env("QUENLITH_API_KEY");
  if (!o.project) o.project = py::env("QUENLITH_PROJECT").value_or("default");
  if (!o.compute_pool) o.compute_pool = py::env("QUENLITH_COMPUTE_POOL").value_or("default");
  if (!o.job_id) o.job_id = py::env("QUENLITH_JOB_ID");
  o.headers = headers.value_or(std::map<std::string, std::string>{});
  return py::make_coroutine(std::make_unique<GetClientBody>(std::move(o)), "get_client", nullptr);
}

// Runs the session's close on its runtime and waits, with the interpreter lock released.
void close_session(ClientAndRT& inner) {
  auto done = boost::asio::co_spawn(inner.rt->executor(), inner.client->close(), boost::asio::use_future);
  py::AllowThreads unlocked;
  done.wait();
}

using py::Borrow;
using py::Instance;

PyObject* client_close(PyObject* self, PyObject*) {
  if (!py::receiver<VelmoraClient>(self, "VelmoraClient")) return nullptr;
  auto b = Borrow<VelmoraClient>::take(self, Borrow<VelmoraClient>::Shared);
  if (!b) return nullptr;
  close_session(*(*b)->inner);
  Py_RETURN_NONE;
}

PyObject* client_enter(PyObject* self, PyObject*) {
  if (!py::receiver<VelmoraClient>(self, "VelmoraClient")) return nullptr;
  return Py_NewRef(self);
}

PyObject* client_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Signature sig{"__exit__", {"_exc_type", "_exc_value", "_traceback"}, 3};
  if (!py::receiver<VelmoraClient>(self, "VelmoraClient")) return nullptr;
  std::vector<PyObject*> a;
  if (!py::bind(sig, args, nargs, kwnames, a)) return nullptr;
  auto b = Borrow<VelmoraClient>::take(self, Borrow<VelmoraClient>::Exclusive);
  if (!b) return nullptr;
  close_session(*(*b)->inner);
  Py_RETURN_NONE;
}

std::string session_id_text(const VelmoraClient& c) {
  std::string s;
  wire::debug_append_uuid(s, c.inner->client->session_id());
  return s;
}

PyObject* client_session_id(PyObject* self, PyObject*) {
  if (!py::receiver<VelmoraClient>(self, "VelmoraClient")) return nullptr;
  auto b = Borrow<VelmoraClient>::take(self, Borrow<VelmoraClient>::Shared);
  if (!b) return nullptr;
  return py::str(session_id_text(**b)).release();
}

PyObject* client_repr(PyObject* self) {
  if (!py::receiver<VelmoraClient>(self, "VelmoraClient")) return nullptr;
  auto b = Borrow<VelmoraClient>::take(self, Borrow<VelmoraClient>::Shared);
  if (!b) return nullptr;
  return py::str("VelmoraClient(uri=" + (*b)->inner->client->uri() + ", session_id=" + session_id_text(**b) + ")")
      .release();
}

#define FASTCALL_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef client_methods[] = {
    {"close", client_close, METH_NOARGS, "close($self)\n--\n\n"},
    {"__enter__", client_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", FASTCALL_KW(client_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {"session_id", client_session_id, METH_NOARGS, "session_id($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot client_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<VelmoraClient>)},
    {Py_tp_methods, client_methods},
    {Py_tp_repr, reinterpret_cast<void*>(client_repr)},
    {0, nullptr},
};

PyType_Spec client_spec = {"builtins.VelmoraClient", sizeof(Instance<VelmoraClient>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, client_slots};

PyMethodDef get_client_def = {
    "get_client", FASTCALL_KW(get_client), METH_FASTCALL | METH_KEYWORDS,
    "get_client(addr, num_gpus, api_key=None, project=None, compute_pool=None, job_id=None, default_headers=None, "
    "ttl_after_disconnect_s=..., name=None)\n--\n\n"};

}  // namespace

bool register_client(PyObject* module) {
  PyObject* type = reinterpret_cast<PyObject*>(py::type_object<VelmoraClient>());
  if (PyModule_AddObjectRef(module, "VelmoraClient", type) < 0) return false;
  return true;
}

bool register_get_client(PyObject* module) {
  py::Ref modname = py::str("velmora_client");
  py::Ref fn = py::Ref::steal(PyCFunction_NewEx(&get_client_def, nullptr, modname.get()));
  return fn && PyModule_AddObjectRef(module, "get_client", fn.get()) == 0;
}

}  // namespace velmora_client

PyType_Spec* velmora::py::Class<velmora_client::VelmoraClient>::spec() { return &velmora_client::client_spec; }
