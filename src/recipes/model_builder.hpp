// ModelBuilder: the settings one model is spawned with, and the spawn futures
// that turn a spawn into a model handle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "recipes/client.hpp"
#include "shared_types/generation.hpp"
#include "tolvasen_shared/requests.hpp"

namespace velmora_client {

// The default generation settings of every handle of the spawned model.
struct InferenceSettings {
  wire::u32 kv_cache_len = 0;
  shared::types::request::GenerateParameters create_params;
};

// An immutable value: every Python method returns a changed copy.
struct ModelBuilder {
  std::shared_ptr<ClientAndRT> client;
  std::string path;
  InferenceSettings inf_info;
  std::optional<wire::u32> tp;
  std::optional<wire::u32> max_seqlen;
  std::optional<std::string> api_key;
  std::optional<std::string> endpoint;
  std::optional<std::string> extra_params;  // a compact JSON object
  std::optional<std::string> draft_model_path;
  std::optional<wire::u32> num_draft_steps;
  std::optional<bool> adapter_mode;
  bool override_with_scalar_head = false;

  // A builder for `path` as a recipe names it (see normalise_model_path).
  static ModelBuilder create(std::shared_ptr<ClientAndRT> client, std::string_view path, wire::u32 kv_cache_len,
                             wire::u32 tokens_to_generate);
};

// A model path as the server wants it: "model_registry..." as given; a URL as
// its scheme and host, with api_key and endpoint lifted from its query; any
// other text as a model registry name.
struct NormalisedPath {
  std::string path;
  std::optional<std::string> api_key;
  std::optional<std::string> endpoint;
};
NormalisedPath normalise_model_path(std::string_view path);

// The Spawn command of a builder: for training with max_batch_size, for
// inference without.
tolvasen_shared::requests::Spawn spawn_command(const ModelBuilder& b, const std::string& name,
                                               std::optional<wire::u32> train_max_batch_size);

// The builder as a Python dict (get_builder_args of the model handles).
PyObject* to_python_dict(const ModelBuilder& b);

// A new Python ModelBuilder.
PyObject* new_builder_object(ModelBuilder b);

bool register_model_builder(PyObject* module);

}  // namespace velmora_client
