// The awaitable methods of InferenceModel that take or make conversation
// threads: generation, thread tokenization, serialisation, scores and
// log-probabilities.
#pragma once

#include <string>
#include <vector>

#include "recipes/model.hpp"
#include "recipes/py/args.hpp"
#include "recipes/thread_objects.hpp"

namespace velmora_client::ops {

using thread::StringThreadWithMetadata;
using thread::TokenizedThreadWithMetadata;

// The thread is taken by value in string form; return_timings is wrapped in Omittable rather than
// passed as a plain bool.
PyObject* generate(velmora::py::Borrow<InferenceModel> m, StringThreadWithMetadata thread,
                   velmora::py::Omittable<bool> return_timings);
PyObject* generate_tokens(velmora::py::Borrow<InferenceModel> m, StringThreadWithMetadata thread);
// The tool URIs come by value as a list of strings, beside the string thread.
PyObject* thread_with_tools(velmora::py::Borrow<InferenceModel> m, StringThreadWithMetadata thread,
                            std::vector<std::string> tool_uris);
PyObject* tokenize_thread(velmora::py::Borrow<InferenceModel> m, StringThreadWithMetadata thread);
// detokenize_thread and serialize_tokenized_thread take the tokenized thread form, while their
// neighbours take the string form.
PyObject* detokenize_thread(velmora::py::Borrow<InferenceModel> m, TokenizedThreadWithMetadata thread);
PyObject* serialize_thread(velmora::py::Borrow<InferenceModel> m, StringThreadWithMetadata thread);
PyObject* serialize_tokenized_thread(velmora::py::Borrow<InferenceModel> m, TokenizedThreadWithMetadata thread);
// Only raw_logprobs takes bare wire::u32 token ids, with no thread or metadata around them.
PyObject* raw_logprobs(velmora::py::Borrow<InferenceModel> m, std::vector<wire::u32> tokens);
PyObject* logprobs(velmora::py::Borrow<InferenceModel> m, StringThreadWithMetadata thread);
// logprobs_per_token and score take tokenized threads, while logprobs and score_last_token take
// string threads.
PyObject* logprobs_per_token(velmora::py::Borrow<InferenceModel> m, TokenizedThreadWithMetadata thread);
PyObject* score(velmora::py::Borrow<InferenceModel> m, TokenizedThreadWithMetadata thread);
PyObject* score_last_token(velmora::py::Borrow<InferenceModel> m, StringThreadWithMetadata thread);

}  // namespace velmora_client::ops
