// The awaitable methods of InferenceModel that need no conversation thread:
// tokenization, bare completions, embeddings, character rewards, weight
// loading and the early release of the model.
#pragma once

#include <string>
#include <vector>

#include "recipes/model.hpp"
#include "recipes/py/classes.hpp"

namespace velmora_client::ops {

PyObject* tokenize(velmora::py::Borrow<InferenceModel> m, std::string data);
PyObject* detokenize(velmora::py::Borrow<InferenceModel> m, std::vector<wire::u32> data);
PyObject* raw_string_create(velmora::py::Borrow<InferenceModel> m, std::string prompt);
PyObject* raw_token_create(velmora::py::Borrow<InferenceModel> m, std::vector<wire::u32> prompt);
PyObject* embed(velmora::py::Borrow<InferenceModel> m, std::vector<wire::u32> tokens);
PyObject* char_to_token_rewards(velmora::py::Borrow<InferenceModel> m, std::string text, std::vector<float> char_rewards);
PyObject* load(velmora::py::Borrow<InferenceModel> m, std::string path);
PyObject* dealloc(velmora::py::Borrow<InferenceModel> m);

}  // namespace velmora_client::ops
