#include "recipes/control_plane_work.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "quenlith_client/grader.hpp"
#include "quenlith_client/upload.hpp"
#include "quenlith_client/urls.hpp"
#include "recipes/py/described.hpp"
#include "recipes/thread.hpp"
#include "recipes/utils.hpp"

// g++ 12 takes an Asio coroutine frame, allocated with aligned_alloc and
// released by the frame's own operator delete (which frees it), for a
// mismatched pair wherever that delete is not inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora_client::control_plane {

namespace asio = boost::asio;

RecipeError http_error(std::string text) { return RecipeError(HttpError{std::move(text)}); }

namespace {

// The dataset record and its composed download URL; `wording` is the noun
// before the project in the messages ("use case" or "project").
asio::awaitable<Outcome<std::pair<qc::get_dataset::Dataset, url::Url>>> dataset_work(qc::QuenlithClient client,
                                                                                      DatasetQuery q,
                                                                                      std::string wording) {
  const std::string endpoint = qc::endpoint_text(q.endpoint);
  const qc::get_dataset::Variables variables{q.key, q.project};
  auto data = co_await client.execute_query<qc::get_dataset::Operation>(variables);
  if (!data)
    co_return std::unexpected(http_error("Failed to get dataset '" + q.key + "' for " + wording + " '" + q.project +
                                         "' from " + endpoint + ": " + qc::to_string(data.error())));
  if (!data->dataset)
    co_return std::unexpected(
        http_error("Dataset '" + q.key + "' not found for " + wording + " '" + q.project + "'"));
  auto composed = qc::compose_dataset_url(q.endpoint, data->dataset->download_url);
  if (!composed)
    co_return std::unexpected(http_error("Failed to parse download URL: " + std::string(url::message(composed.error()))));
  co_return std::pair{std::move(*data->dataset), std::move(*composed)};
}

DatasetConfigResponse dataset_response(const qc::get_dataset::Dataset& d, std::string file_path) {
  return {thread::uuid_text(d.id), d.key.value_or(""), d.name, std::move(file_path), qc::debug_string(d.kind)};
}

// Builds the dict and hands it to QuenlithGrader.model_validate, on this
// runtime thread with the interpreter lock held.
Outcome<PyValue> validate_grader(const qc::grader::Grader& grader) {
  if (py::interpreter_finalizing())
    return std::unexpected(http_error("Join error: the interpreter is shutting down"));
  py::RuntimeLock lock;
  if (!lock) return std::unexpected(http_error("Join error: the interpreter is shutting down"));
  auto failed = [] { return std::unexpected(RecipeError(capture_python_error())); };
  py::Ref dict = py::to_python(grader);
  if (!dict) return failed();
  py::Ref module = py::Ref::steal(PyImport_ImportModule("velmora_client.runtime.data"));
  if (!module) return failed();
  py::Ref cls = py::Ref::steal(PyObject_GetAttrString(module.get(), "QuenlithGrader"));
  if (!cls) return failed();
  py::Ref result = py::Ref::steal(PyObject_CallMethod(cls.get(), "model_validate", "O", dict.get()));
  if (!result) return failed();
  return PyValue(result.release());
}

// `seconds` from now, or never for a wait beyond the clock's range: a plain
// sum would overflow the clock's nanoseconds and could fire at once.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace

asio::awaitable<Outcome<ModelConfigResponse>> model_config_work(qc::QuenlithClient client, std::string key) {
  const qc::get_model_config::Variables variables{key};
  auto data = co_await client.execute_query<qc::get_model_config::Operation>(variables);
  if (!data) co_return std::unexpected(http_error("Failed to get model config: " + qc::to_string(data.error())));
  if (!data->model) co_return std::unexpected(http_error("Model '" + key + "' not found"));
  // Moved, not copied, out of the reply: a reply can be tens of megabytes.
  auto& m = *data->model;
  ModelConfigResponse r{thread::uuid_text(m.id), std::move(m.key), std::move(m.velmora_url), {}, {}, {}, {}};
  if (m.compute_config) {
    // The low 32 bits, as the control plane's 64-bit values are taken.
    r.tp = static_cast<std::uint32_t>(m.compute_config->tp);
    r.kv_cache_len = static_cast<std::uint32_t>(m.compute_config->kv_cache_len);
    r.max_seq_len = static_cast<std::uint32_t>(m.compute_config->max_seq_len);
  }
  if (m.external_provider_data) r.extra_params = std::move(m.external_provider_data->extra_params);
  co_return r;
}

asio::awaitable<Outcome<DatasetConfigResponse>> dataset_config_work(qc::QuenlithClient client, DatasetQuery q) {
  auto found = co_await dataset_work(std::move(client), std::move(q), "use case");
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return dataset_response(found->first, found->second.href());
}

asio::awaitable<Outcome<PyValue>> grader_work(qc::QuenlithClient client, std::string key, std::string project) {
  const qc::get_grader::Variables variables{key, project};
  auto data = co_await client.execute_query<qc::get_grader::Operation>(variables);
  if (!data) co_return std::unexpected(http_error("Failed to get grader: " + qc::to_string(data.error())));
  const auto& g = data->grader;
  auto config = qc::grader::convert_config(g.grader_config);
  if (!config) co_return std::unexpected(http_error("Failed to convert grader config: " + config.error()));
  if (auto* judge = std::get_if<qc::grader::JudgeGrader>(&*config))
    for (auto& example : judge->examples) example.id = uuid_v4();
  co_return validate_grader(qc::grader::Grader{g.id, key, {}, g.name, std::move(*config)});
}

asio::awaitable<Outcome<void>> download_work(qc::QuenlithClient client, std::string url, std::string dest) {
  auto done = co_await client.download_file_to_path(std::move(url), std::move(dest));
  if (!done) co_return std::unexpected(http_error("Failed to download file: " + qc::to_string(done.error())));
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<std::string>> recipe_url_work(qc::QuenlithClient client, std::string project,
                                                      std::string key) {
  auto recipe = co_await client.get_recipe(std::move(project), key);
  if (!recipe) co_return std::unexpected(http_error("Failed to get recipe '" + key + "': " + qc::to_string(recipe.error())));
  if (!*recipe) co_return std::unexpected(http_error("Recipe '" + key + "' not found"));
  if (!(*recipe)->download_url)
    co_return std::unexpected(http_error("Recipe '" + key + "' does not have a download URL"));
  co_return std::move(*(*recipe)->download_url);
}

asio::awaitable<Outcome<DatasetConfigResponse>> download_dataset_work(qc::QuenlithClient client, DatasetQuery q,
                                                                      std::string dest) {
  auto found = co_await dataset_work(client, std::move(q), "project");
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto done = co_await client.download_file_to_path(found->second.href(), dest);
  if (!done) co_return std::unexpected(http_error("Failed to download dataset: " + qc::to_string(done.error())));
  co_return dataset_response(found->first, std::move(dest));
}

asio::awaitable<Outcome<std::string>> upload_work(qc::QuenlithClient client, std::string path,
                                                  std::string content_type) {
  auto session = co_await qc::upload_file(std::move(client), std::move(path), std::move(content_type));
  if (!session) co_return std::unexpected(http_error(std::move(session.error())));
  co_return std::move(*session);
}

asio::awaitable<Outcome<ujp::Result>> progress_work(qc::QuenlithClient client, wire::Uuid job,
                                                    ujp::JobProgressEventInput event) {
  auto reply = co_await client.update_job_progress(job, std::move(event));
  if (!reply) co_return std::unexpected(http_error("Failed to update job progress: " + qc::to_string(reply.error())));
  co_return std::move(*reply);
}

asio::awaitable<void> heartbeat_task(std::shared_ptr<const ControlPlaneInner> inner, wire::Uuid job,
                                     std::uint64_t interval_s, std::chrono::steady_clock::time_point first) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(first);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  for (;;) {
    // A beat that cannot be made for want of memory is a send that failed:
    // the task goes on, and the next beat may fit. (Nobody awaits the task,
    // so a failure let out of it would end the heartbeats unseen.)
    bool sent = false;
    try {
      ujp::JobProgressEventInput beat = ujp::Heartbeat{};
      sent = (co_await inner->client.update_job_progress(job, std::move(beat))).has_value();
    } catch (const std::bad_alloc&) {
    }
    if (!sent) logging::warn(kLogTarget, "unable to send heartbeat");
    // A pause after each send, not a fixed rate: a slow control plane is not flooded.
    timer.expires_at(deadline_after(interval_s));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace velmora_client::control_plane
