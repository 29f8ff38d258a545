#include "recipes/thread_loaders.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <variant>

#include "images/image_utils.hpp"
#include "recipes/errors.hpp"
#include "recipes/py/classes.hpp"
#include "recipes/py/control_flow.hpp"
#include "recipes/py/steps.hpp"
#include "recipes/runtime.hpp"
#include "recipes/thread.hpp"
#include "recipes/thread_objects.hpp"
#include "vintu/sync.hpp"

namespace velmora_client::thread {

namespace {

namespace py = velmora::py;
namespace iu = images::image_utils;
using images::Image;
using images::ImageError;

using FragmentDicts = std::vector<FragmentDict>;
using Loaded = std::expected<Image, ImageError>;

// What sets the two loaders apart: the key fallbacks, the texts, the weights
// and the error they report.
struct Dialect {
  bool value_key_fallback;
  const char* text_missing;
  const char* url_missing;
  const char* unknown_type;
  const char* image_failed;
  float mult;
  bool reweigh;  // the constructor's rule: only the last turn trains
  RecipeError (*error)(std::string message);
};

const Dialect kFragments{
    false,
    "text field is required",
    "url field is required",
    "invalid fragment type: ",
    "error embedding image: ",
    1.0f,
    true,
    [](std::string m) { return RecipeError(HttpError{std::move(m)}); },
};

const Dialect kDataset{
    true,
    "text or value field is required",
    "url or value field is required for image",
    "Unknown fragment type: ",
    "Failed to load image: ",
    0.0f,
    false,
    [](std::string m) { return RecipeError(InvalidDatasetFormatError{std::move(m)}); },
};

// ---------------------------------------------------------------------------
// Web images

constexpr int kFetchThreads = 4;

// The fetch blocks its thread for as long as the transfer lasts, so it gets
// workers of its own, started by the first web image rather than at import,
// and again by the first one in a child of fork(), which has none of the
// parent's. Called with the interpreter lock held. Never destroyed: the exit
// hook stops these workers with every other runtime.
Runtime& fetch_runtime() {
  static auto* rt = new std::shared_ptr<Runtime>(Runtime::start(kFetchThreads, "velmora-images"));
  if ((*rt)->inherited()) *rt = Runtime::start(kFetchThreads, "velmora-images");
  return **rt;
}

// One web image on its way. Dropping it (the coroutine closed or destroyed)
// ends the transfer early, as does interpreter exit, which otherwise would
// wait for the worker to finish it.
class WebImage {
 public:
  explicit WebImage(std::string url) : abandoned_(std::make_shared<std::atomic<bool>>(false)) {
    auto [tx, rx] = vintu::sync::OneShot<Loaded>::create();
    rx_ = std::move(rx);
    http::FetchOptions opts;
    opts.should_abort = [flag = abandoned_] { return flag->load() || Runtime::exiting(); };
    boost::asio::post(fetch_runtime().executor(),
                      [url = std::move(url), opts = std::move(opts), tx = std::move(tx)]() mutable {
                        tx.send(iu::image_from_string(url, opts));
                      });
  }
  WebImage(WebImage&&) = default;
  WebImage& operator=(WebImage&&) = delete;
  ~WebImage() {
    if (abandoned_) abandoned_->store(true);
  }

  // The outcome, or nothing yet (the waker is then called when it is in).
  std::optional<Loaded> operator()(const py::Waker& waker) {
    auto r = rx_.poll(waker.callback());
    if (!r) return std::nullopt;
    if (!*r) return std::unexpected(ImageError::network("the image fetch was stopped"));
    return std::move(**r);
  }

 private:
  std::shared_ptr<std::atomic<bool>> abandoned_;
  vintu::sync::OneShot<Loaded>::Receiver rx_;
};

// ---------------------------------------------------------------------------
// Dataset contents

using Content = std::variant<std::string, FragmentDicts>;

// The helpers below fail without an exception pending, unless it is control
// flow that a content's own code raised (control_flow.hpp).

bool utf8_of(PyObject* s, std::string& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) {
    py::clear_unless_control_flow();
    return false;
  }
  out.assign(p, static_cast<std::size_t>(n));
  return true;
}

// A text, a fragment list, or neither.
std::optional<Content> classify(PyObject* o) {
  if (PyUnicode_Check(o)) {
    std::string text;
    // A str that UTF-8 cannot hold (a lone surrogate) is no sequence of dicts either.
    if (!utf8_of(o, text)) return std::nullopt;
    return text;
  }
  if (!PySequence_Check(o)) return std::nullopt;
  py::Ref items = py::Ref::steal(PySequence_Fast(o, ""));
  if (!items) {
    py::clear_unless_control_flow();
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  FragmentDicts dicts(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyDict_Check(item)) return std::nullopt;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(item, &pos, &key, &value)) {
      std::string k, v;
      if (!PyUnicode_Check(key) || !PyUnicode_Check(value) || !utf8_of(key, k) || !utf8_of(value, v))
        return std::nullopt;
      dicts[static_cast<std::size_t>(i)].insert_or_assign(std::move(k), std::move(v));
    }
  }
  return dicts;
}

// The type's __name__, or "unknown".
std::string type_name_of(PyObject* o) {
  py::Ref name = py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  std::string text;
  if (name && PyUnicode_Check(name.get()) && utf8_of(name.get(), text)) return text;
  py::clear_unless_control_flow();
  return "unknown";
}

// ---------------------------------------------------------------------------
// The body

struct PendingTurn {
  std::string role;
  Content content;
};

using RawTurns = std::vector<std::pair<std::string, py::Ref>>;

py::Poll fail(const Dialect& dialect, std::string message) { return raised(dialect.error(std::move(message))); }

TurnWeight weight(const Dialect& dialect) { return TurnWeight{TurnWeightEnum::PerToken, dialect.mult}; }

const std::string* value_of(const Dialect& dialect, const FragmentDict& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end() && dialect.value_key_fallback) it = dict.find("value");
  return it == dict.end() ? nullptr : &it->second;
}

// Appends every content of `raw` to `turns`, or gives the load's failure: a
// content that is neither a text nor a fragment list, or control flow that a
// content's own code raised (Ctrl-C in its __iter__), as it is. The Python
// objects go with `raw` on return.
std::optional<py::Poll> classify_into(const Dialect& dialect, std::vector<PendingTurn>& turns, RawTurns raw) {
  turns.reserve(turns.size() + raw.size());
  for (auto& [role, object] : raw) {
    auto content = classify(object.get());
    if (!content) {
      std::string type = py::control_flow_pending() ? std::string() : type_name_of(object.get());
      if (py::control_flow_pending()) return py::take_raised();
      return fail(dialect, "content for role '" + role +
                               "' must be either a string or a list of fragment dicts, got type: " + type);
    }
    turns.push_back({std::move(role), std::move(*content)});
  }
  return std::nullopt;
}

// The images of one load as fragments. Each image is held to the decode
// limit on its own; so are all of them together, or a few small files that
// decode large would take it many times over.
class ImageBudget {
 public:
  // The image as a fragment, or why it is refused.
  std::expected<TurnContentFragment, ImageError> fragment(Loaded loaded) {
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    decoded_bytes_ += std::visit([](const auto& v) { return v.size() * sizeof(v[0]); }, loaded->samples);
    if (decoded_bytes_ > images::kDecodeAllocLimit)
      return std::unexpected(ImageError::limits("the images decode to " + std::to_string(decoded_bytes_) +
                                                " bytes, at most " + std::to_string(images::kDecodeAllocLimit) +
                                                " are allowed"));
    return std::make_shared<const Image>(std::move(*loaded));
  }

 private:
  std::uint64_t decoded_bytes_ = 0;
};

// `co_await fetched(url)`: the web image at `url`, fetched elsewhere.
py::Until<WebImage> fetched(std::string url) { return py::Until<WebImage>(WebImage(std::move(url))); }

// Every content is classified before any fragment is looked at, so a content
// of the wrong kind anywhere is the error reported.
py::Steps load_steps(const Dialect* dialect, std::vector<PendingTurn> turns, RawTurns unclassified,
                     py::SharedRef metadata) {
  const Dialect& d = *dialect;
  if (auto failed = classify_into(d, turns, std::move(unclassified))) co_return std::move(*failed);
  ImageBudget images;
  std::vector<std::pair<Turn, TurnWeight>> built;
  for (PendingTurn& turn : turns) {
    if (auto* text = std::get_if<std::string>(&turn.content)) {
      built.emplace_back(Turn::make(std::move(turn.role), std::move(*text)), weight(d));
      continue;
    }
    std::vector<TurnContentFragment> fragments;
    for (const FragmentDict& dict : std::get<FragmentDicts>(turn.content)) {
      auto type = dict.find("type");
      if (type == dict.end()) co_return fail(d, "type field is required");
      if (type->second == "text") {
        const std::string* text = value_of(d, dict, "text");
        if (!text) co_return fail(d, d.text_missing);
        fragments.emplace_back(*text);
      } else if (type->second == "image") {
        const std::string* url = value_of(d, dict, "url");
        if (!url) co_return fail(d, d.url_missing);
        Loaded loaded;
        if (iu::classify_image_text(*url) == iu::ImageSource::Web)
          loaded = co_await fetched(*url);
        else
          loaded = iu::image_from_string(*url);
        auto image = images.fragment(std::move(loaded));
        if (!image) co_return fail(d, d.image_failed + image.error().text());
        fragments.push_back(std::move(*image));
      } else {
        co_return fail(d, d.unknown_type + type->second);
      }
    }
    built.emplace_back(Turn{std::move(turn.role), std::move(fragments)}, weight(d));
  }
  StringThread thread{d.reweigh ? constructor_weighting(std::move(built)) : std::move(built), std::nullopt};
  co_return py::value_or_raised(new_string_thread_object(StringThreadWithMetadata{std::move(metadata), std::move(thread)}));
}

}  // namespace

PyObject* from_fragments(std::vector<std::pair<std::string, std::vector<FragmentDict>>> raw_turns,
                         py::Omittable<PyObject*> metadata) {
  std::vector<PendingTurn> turns;
  turns.reserve(raw_turns.size());
  for (auto& [role, dicts] : raw_turns) turns.push_back({std::move(role), std::move(dicts)});
  py::SharedRef shared(py::Ref::borrow(std::move(metadata).value_or(Py_None)));
  RawTurns none;
  return py::run_steps("from_fragments", py::class_name<StringThreadWithMetadata>(),
                       load_steps(&kFragments, std::move(turns), std::move(none), std::move(shared)));
}

PyObject* from_dataset(RawTurns raw_turns, PyObject* metadata) {
  py::SharedRef shared(py::Ref::borrow(metadata));
  std::vector<PendingTurn> none;
  return py::run_steps("from_dataset", py::class_name<StringThreadWithMetadata>(),
                       load_steps(&kDataset, std::move(none), std::move(raw_turns), std::move(shared)));
}

}  // namespace velmora_client::thread
