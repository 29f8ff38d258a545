// What the ControlPlaneClient methods do on the control plane: each piece of
// work is an Asio coroutine over the client that ends in the method's value
// or in the RecipeError it raises. The class file runs them and binds them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "quenlith_client/client.hpp"
#include "recipes/control_plane_client.hpp"
#include "recipes/errors.hpp"
#include "recipes/py/interpreter_lock.hpp"
#include "url/url.hpp"
#include "wire/describe.hpp"

namespace velmora_client::control_plane {

namespace qc = quenlith_client;
namespace ujp = qc::update_job_progress;
namespace py = velmora::py;

template <class T>
using Outcome = std::expected<T, RecipeError>;

inline constexpr std::string_view kLogTarget = "velmora_client::control_plane_client";

RecipeError http_error(std::string text);

// A Python object made on a runtime thread. It may be dropped there too,
// when nobody awaits it any more: it then takes the interpreter lock to let
// go, unless the interpreter is on its way out.
class PyValue {
 public:
  PyValue() : obj_(nullptr) {}
  explicit PyValue(PyObject* o) : obj_(o) {}
  PyValue(PyValue&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  PyValue& operator=(PyValue&&) = delete;
  ~PyValue() {
    if (!obj_) return;
    // Runtime threads outlive the interpreter's finalization, which frees
    // what is left; past it the lock check answers yes on every thread.
    if (py::interpreter_finalizing()) return;
    if (PyGILState_Check()) {
      Py_DECREF(obj_);
      return;
    }
    py::RuntimeLock lock;
    if (lock) Py_DECREF(obj_);
  }
  PyObject* release() { return std::exchange(obj_, nullptr); }

 private:
  PyObject* obj_;
};

struct DatasetQuery {
  std::string key;
  std::string project;
  url::Url endpoint;
};

boost::asio::awaitable<Outcome<ModelConfigResponse>> model_config_work(qc::QuenlithClient client, std::string key);
// As the getter reports it (not found "for use case").
boost::asio::awaitable<Outcome<DatasetConfigResponse>> dataset_config_work(qc::QuenlithClient client, DatasetQuery q);
// The grader as a QuenlithGrader, validated on the runtime thread.
boost::asio::awaitable<Outcome<PyValue>> grader_work(qc::QuenlithClient client, std::string key, std::string project);

boost::asio::awaitable<Outcome<void>> download_work(qc::QuenlithClient client, std::string url, std::string dest);
boost::asio::awaitable<Outcome<std::string>> recipe_url_work(qc::QuenlithClient client, std::string project,
                                                             std::string key);
// The dataset saved to `dest` (not found "for project").
boost::asio::awaitable<Outcome<DatasetConfigResponse>> download_dataset_work(qc::QuenlithClient client, DatasetQuery q,
                                                                             std::string dest);
// The upload session's id.
boost::asio::awaitable<Outcome<std::string>> upload_work(qc::QuenlithClient client, std::string path,
                                                         std::string content_type);
boost::asio::awaitable<Outcome<ujp::Result>> progress_work(qc::QuenlithClient client, wire::Uuid job,
                                                           ujp::JobProgressEventInput event);

// Runs until the process ends: it holds the object's client and runtimes, so
// neither dropping the object nor completing the job stops it. At exit the
// runtime stops under it and it is never resumed.
boost::asio::awaitable<void> heartbeat_task(std::shared_ptr<const ControlPlaneInner> inner, wire::Uuid job,
                                            std::uint64_t interval_s, std::chrono::steady_clock::time_point first);

}  // namespace velmora_client::control_plane
