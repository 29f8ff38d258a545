// The ControlPlaneClient class and the result classes of its getters.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quenlith_client/client.hpp"
#include "recipes/py/python.hpp"
#include "recipes/runtime.hpp"
#include "url/url.hpp"

namespace velmora_client {

// What the object and every piece of work started from it share. The
// runtimes are declared first so that they go last.
struct ControlPlaneInner {
  std::shared_ptr<Runtime> task_runtime;
  std::shared_ptr<Runtime> blocking_runtime;
  quenlith_client::QuenlithClient client;
  std::string project;
  url::Url api_endpoint;

  // Whether the client is the parent's, this process a child of fork():
  // its runtimes have no threads here.
  bool inherited() const { return task_runtime->inherited(); }

  ~ControlPlaneInner() {
    // The HTTP client's transfers, connections and TLS sessions are the
    // parent's: closing them here would end the parent's connections too.
    if (inherited()) velmora::py::abandon(std::move(client));
  }
};

struct ControlPlaneClient {
  std::shared_ptr<const ControlPlaneInner> inner;
};

struct ModelConfigResponse {
  std::string model_id;
  std::string model_key;
  std::string velmora_url;
  std::optional<std::uint32_t> tp;
  std::optional<std::uint32_t> kv_cache_len;
  std::optional<std::uint32_t> max_seq_len;
  std::optional<std::string> extra_params;
};

struct DatasetConfigResponse {
  std::string dataset_id;
  std::string dataset_key;
  std::string name;
  std::string file_path;
  std::string kind;
};

bool register_control_plane_client(PyObject* module);

}  // namespace velmora_client
