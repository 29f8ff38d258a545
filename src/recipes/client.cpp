#include "recipes/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "logging/log.hpp"
#include "recipes/errors.hpp"
#include "recipes/model_builder.hpp"
#include "recipes/py/classes.hpp"
#include "recipes/py/interpreter_lock.hpp"
#include "recipes/py/methods.hpp"
#include "recipes/py/task.hpp"
#include "recipes/setup.hpp"
#include "url/url.hpp"

// g++ 12 reports Asio's coroutine frames, allocated by the frame's own operator
// new and released by its operator delete, as a mismatched pair (a false positive,
// as in recipes/control_plane_work.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora_client {

namespace py = velmora::py;
namespace ts = tolvasen_shared::client;

constexpr std::string_view kTarget = "velmora_client::client";
constexpr unsigned long long kDefaultTtlSeconds = 30;
constexpr wire::u32 kDefaultKvCacheLen = 131072;
constexpr wire::u32 kDefaultTokensToGenerate = 2048;

}  // namespace velmora_client

template <>
struct velmora::py::Class<velmora_client::VelmoraClient> {
  static PyType_Spec* spec();
};

namespace velmora_client {

namespace {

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

// get_client's body: the runtime is made at the first poll, and becomes the
// client's own once the session is open.
struct GetClient {
  ts::SessionOptions options;
  std::shared_ptr<Runtime> rt;

  py::Launch<ts::Client, RecipeError> start() {
    init_once();
    rt = Runtime::start(3, "velmora-client");
    if (auto token = py::env("CF_ACCESS_TOKEN")) {
      logging::info(kTarget, "CF_ACCESS_TOKEN found, adding to headers");
      options.headers.value()["cf-access-token"] = *token;
    }
    return {rt->executor(), open(rt->executor(), options)};
  }

  static boost::asio::awaitable<std::expected<ts::Client, RecipeError>> open(boost::asio::any_io_executor ex,
                                                                              ts::SessionOptions options) {
    auto started = co_await ts::get_client_with_auth(ex, std::move(options));
    if (!started) co_return std::unexpected(prettify(std::move(started.error())));
    co_return std::move(*started);
  }

  py::Poll finish(ts::Client client) {
    auto inner = std::make_shared<ClientAndRT>();
    inner->client = std::make_unique<ts::Client>(std::move(client));
    inner->project = options.project.value_or("default");
    inner->rt = std::move(rt);
    PyObject* obj = py::wrap(VelmoraClient{std::move(inner)});
    if (!obj) return py::take_raised();
    return py::Ref::steal(obj);
  }
};

PyObject* get_client(std::string addr, unsigned long long num_gpus, std::optional<std::string> api_key,
                     std::optional<std::string> project, std::optional<std::string> compute_pool,
                     std::optional<std::string> job_id,
                     std::optional<std::map<std::string, std::string>> default_headers,
                     py::Omittable<std::optional<unsigned long long>> ttl_after_disconnect_s,
                     std::optional<std::string> name) {
  ts::SessionOptions o;
  o.addr = std::move(addr);
  o.num_gpus = static_cast<wire::usize>(num_gpus);
  o.api_key = api_key ? std::move(api_key) : py::env("QUENLITH_API_KEY");
  o.project = project ? std::move(*project) : py::env("QUENLITH_PROJECT").value_or("default");
  o.compute_pool = compute_pool ? std::move(*compute_pool) : py::env("QUENLITH_COMPUTE_POOL").value_or("default");
  o.job_id = job_id ? std::move(job_id) : py::env("QUENLITH_JOB_ID");
  o.headers = std::move(default_headers).value_or(std::map<std::string, std::string>{});
  o.ttl_after_disconnect_s = std::move(ttl_after_disconnect_s).value_or(kDefaultTtlSeconds);
  o.name = std::move(name);
  return py::run_task("get_client", nullptr, GetClient{std::move(o), nullptr});
}

// Runs the session's close on its runtime and waits, with the interpreter lock
// released. Ctrl-C ends the wait: the caller sees the KeyboardInterrupt at
// once while the close finishes in the background, keeping the session alive
// until then.
//
// In a child of fork() the session is the parent's: closing it there is not
// the child's to do, and close (and so __exit__, whose block may be raising
// its own exception) returns quietly, leaving it alone.
PyObject* close_session(const std::shared_ptr<ClientAndRT>& inner) {
  if (inner->inherited()) return Py_NewRef(Py_None);
  // Begun here, so the session is cancelled before the wait reaches the runtime.
  auto closing = inner->client->close();
  auto done = boost::asio::co_spawn(
      inner->rt->executor(),
      [inner, closing = std::move(closing)]() mutable -> boost::asio::awaitable<void> { co_await std::move(closing); },
      boost::asio::use_future);
  const bool closed = py::wait_interruptibly(
      [&](std::chrono::milliseconds slice) { return done.wait_for(slice) == std::future_status::ready; });
  if (!closed) return nullptr;
  return Py_NewRef(Py_None);
}

// Making a builder touches no network, so it works in a child of fork() as
// well; its spawns are what refuse the parent's session there.
PyObject* client_model(const VelmoraClient& c, std::string path, py::Omittable<wire::u32> kv_cache_len,
                       py::Omittable<wire::u32> tokens_to_generate) {
  return new_builder_object(ModelBuilder::create(c.inner, path, std::move(kv_cache_len).value_or(kDefaultKvCacheLen),
                                                 std::move(tokens_to_generate).value_or(kDefaultTokensToGenerate)));
}

PyObject* client_close(const VelmoraClient& c) { return close_session(c.inner); }

PyObject* client_enter(py::Unborrowed<VelmoraClient> self) { return Py_NewRef(self.object); }

PyObject* client_exit(VelmoraClient& c, PyObject*, PyObject*, PyObject*) { return close_session(c.inner); }

std::string session_id_text(const VelmoraClient& c) {
  std::string s;
  wire::debug_append_uuid(s, c.inner->client->session_id());
  return s;
}

std::string client_repr(const VelmoraClient& c) {
  return "VelmoraClient(uri=" + url::redacted_uri(c.inner->client->uri()) + ", session_id=" + session_id_text(c) + ")";
}

using py::Access;

PyMethodDef client_methods[] = {
    py::method<&client_model, Access::Shared>("model", {{"path"}, {"kv_cache_len", "..."}, {"tokens_to_generate", "..."}}),
    py::method<&client_close, Access::Shared>("close"),
    py::method<&client_enter, Access::None>("__enter__"),
    py::method<&client_exit, Access::Exclusive>("__exit__", {{"_exc_type"}, {"_exc_value"}, {"_traceback"}}),
    py::method<&session_id_text, Access::Shared>("session_id"),
    py::end_of_methods,
};

PyType_Slot client_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<VelmoraClient>)},
    {Py_tp_methods, client_methods},
    {Py_tp_repr, py::repr_slot<&client_repr>()},
    {0, nullptr},
};

PyType_Spec client_spec = {"builtins.VelmoraClient", sizeof(py::Instance<VelmoraClient>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, client_slots};

PyMethodDef get_client_def = py::function<&get_client>(
    "get_client", {{"addr"},
                   {"num_gpus"},
                   {"api_key", "None"},
                   {"project", "None"},
                   {"compute_pool", "None"},
                   {"job_id", "None"},
                   {"default_headers", "None"},
                   {"ttl_after_disconnect_s", "..."},
                   {"name", "None"}});

}  // namespace

RecipeError inherited_session_error() {
  return HttpError{
      "This session belongs to the parent process: a process made by fork() cannot use it. "
      "Open a new one with get_client in the child."};
}

bool register_client(PyObject* module) {
  PyObject* type = reinterpret_cast<PyObject*>(py::type_object<VelmoraClient>());
  return PyModule_AddObjectRef(module, "VelmoraClient", type) == 0;
}

bool register_get_client(PyObject* module) {
  py::Ref modname = py::str("velmora_client");
  py::Ref fn = py::Ref::steal(PyCFunction_NewEx(&get_client_def, nullptr, modname.get()));
  return fn && PyModule_AddObjectRef(module, "get_client", fn.get()) == 0;
}

}  // namespace velmora_client

PyType_Spec* velmora::py::Class<velmora_client::VelmoraClient>::spec() { return &velmora_client::client_spec; }
