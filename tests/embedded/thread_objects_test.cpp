// Thread objects where Python alone cannot reach: threads built in C++ (a
// tokenized thread, a float image, also through the evaluation record),
// thread arguments, and metadata references dropped on threads without the
// interpreter lock.
#include "recipes/thread_objects.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "images/image.hpp"
#include "images/image_utils.hpp"
#include "python_test.hpp"
#include "recipes/artifacts.hpp"
#include "recipes/errors.hpp"
#include "recipes/py/interpreter_lock.hpp"

namespace {

namespace py = velmora::py;
namespace th = velmora_client::thread;
using namespace velmora::embedded;
using tolvasen_shared::requests::TokenizedTurn;
using tolvasen_shared::requests::Turn;
using tolvasen_shared::requests::TurnWeight;
using tolvasen_shared::requests::TurnWeightEnum;

// Sets `name` in `ns` to a new reference.
void put(PyObject* ns, const char* name, PyObject* object) {
  // A null object means the constructor raised; the assertion returns from put with the Python
  // error, before the dict or the decref can touch null.
  ASSERT_NE(object, nullptr) << take_error();
  PyDict_SetItemString(ns, name, object);
  // PyDict_SetItemString takes its own reference, so dropping ours leaves the namespace holding
  // the object.
  Py_DECREF(object);
}

// A metadata object whose lifetime Python can watch through `ref`.
py::SharedRef watched_metadata(PyObject* ns) {
  // The weakref `ref` stays in the namespace so that `ref()` turns None once the object is
  // released; alive() reads it.
  exec("class Meta: pass\nmeta = Meta()\nimport weakref\nref = weakref.ref(meta)\n", ns);
  py::SharedRef m(py::Ref::borrow(PyDict_GetItemString(ns, "meta")));
  // With the name removed from the namespace, the object's lifetime rests on the returned
  // reference and its copies, which the MetadataRelease tests then drop.
  PyDict_DelItemString(ns, "meta");
  return m;
}

// This compares repr text, so an error while evaluating `ref()` also reads as not alive.
bool alive(PyObject* ns) { return eval_repr("ref() is not None", ns) == "True"; }

TEST(TokenizedThreadObject, PythonSurface) {
  py::Ref ns = new_namespace();
  // Starts with no metadata and no turns; the two turns are appended next.
  th::TokenizedThreadWithMetadata value{th::no_metadata(), {}};
  value.inner.turns.emplace_back(
      // The text part names its role apart, to show which part each view reads.
      th::TokenizedRecipeTurn{TokenizedTurn{"user", {1, 2}, {}, {}}, Turn::make("text-user", "hi")},
      TurnWeight{TurnWeightEnum::PerToken, 0.0f});
  value.inner.turns.emplace_back(th::TokenizedRecipeTurn::assistant({3, 4, 5}, "yo"),
                                 TurnWeight{TurnWeightEnum::LastToken, 0.0f});
  // Only the first of the sixteen bytes is set, so the text form is 'ab' followed by zeros, as the
  // uuid() case expects.
  value.inner.uuid = wire::Uuid{{0xab}};
  put(ns.get(), "t", th::new_tokenized_thread_object(value));
  // A thread with no turns, for the empty-thread cases: len_last_turn() reads 0 while
  // last_content() raises.
  put(ns.get(), "empty", th::new_tokenized_thread_object({th::no_metadata(), {}}));

  // Each pair is an expression and the repr of its value, or "raises" and the error as take_error
  // formats it; the second t.get_turn_weights() after the with_weight_* cases shows they return
  // changed copies and leave t's weights as they were.
  const std::pair<const char*, const char*> cases[] = {
      {"repr(t)", "'TokenizedThreadWithMetadata(turns=2, metadata=...)'"},
      {"t.turns()", "[TokenizedTurn(role='user', content=[1, 2]), TokenizedTurn(role='assistant', content=[3, 4, 5])]"},
      {"t.turns() == t.get_turns()", "True"},
      {"type(t.turns()[0]) is not type(t.turns()[1])", "True"},
      {"t.last_content()", "[3, 4, 5]"},
      {"t.len_last_turn()", "3"},
      {"t.get_fragments()",
       "[('text-user', [{'type': 'text', 'text': 'hi'}]), ('assistant', [{'type': 'text', 'text': 'yo'}])]"},
      {"t.get_turn_weights()", "[0.0, 0.0]"},
      {"t.with_weight_last_assistant_turn().get_turn_weights()", "[0.0, 1.0]"},
      {"t.with_weight_all_assistant_turns().get_turn_weights()", "[0.0, 1.0]"},
      {"t.with_weight_assistant_turns_from_index(1).get_turn_weights()", "[0.0, 0.0]"},
      {"t.get_turn_weights()", "[0.0, 0.0]"},
      {"t.uuid()", "'ab000000-0000-0000-0000-000000000000'"},
      {"t.with_weight_all_assistant_turns().uuid() == t.uuid()", "True"},
      {"t.metadata", "None"},
      {"empty.len_last_turn()", "0"},
      {"empty.last_content()", "raises VelmoraError: Empty thread error"},
      {"empty.turns()", "[]"},
      {"repr(empty)", "'TokenizedThreadWithMetadata(turns=0, metadata=...)'"},
  };
  // Bound in the namespace so that Python code can name the class; the empty.last_content() case
  // expects an error reported under this name.
  PyObject* velmora_error = velmora_client::velmora_error_type();
  PyDict_SetItemString(ns.get(), "VelmoraError", velmora_error);
  // The cases run in array order against the same t, so a case that changed t would show in the
  // later ones.
  for (const auto& [expr, expected] : cases) EXPECT_EQ(eval_repr(expr, ns.get()), expected) << expr;

  // The copy from with_weight_all_assistant_turns carries the very metadata object of t, as the
  // identity check on the next line shows.
  exec("m = object()\nt.metadata = m\nc = t.with_weight_all_assistant_turns()\n", ns.get());
  EXPECT_EQ(eval_repr("c.metadata is m and t.metadata is m", ns.get()), "True");
  // Rebinding the copy's metadata leaves t's untouched, so each object holds its own metadata
  // reference.
  exec("c.metadata = 1\n", ns.get());
  EXPECT_EQ(eval_repr("t.metadata is m", ns.get()), "True");
  // The AttributeError message is saved in `err` so that the next line can compare it.
  exec("try:\n  del t.metadata\nexcept AttributeError as e:\n  err = str(e)\n", ns.get());
  EXPECT_EQ(eval_repr("err", ns.get()), "\"can't delete attribute\"");
}

TEST(StringThreadObject, FloatImagesShowAsEightBitPngs) {
  auto exr = images::image_utils::image_from_file("tests/fixtures/images/exr_rgb.exr");
  ASSERT_TRUE(exr.has_value()) << exr.error().text();
  // The fixture must decode to 32-bit float RGB, or the test would not reach the
  // float-to-eight-bit path.
  ASSERT_EQ(exr->layout, images::PixelLayout::Rgb32F);
  auto image = std::make_shared<const images::Image>(std::move(*exr));

  py::Ref ns = new_namespace();
  th::StringThreadWithMetadata value{th::no_metadata(), {}};
  value.inner.turns.emplace_back(Turn{"user", {std::string("see"), image}}, TurnWeight{});
  put(ns.get(), "t", th::new_string_thread_object(value));

  // get_fragments()[0] is the first turn's (role, parts) pair; [1][1] is its second part, the
  // image dict, whose 'url' holds the data URL.
  py::Ref url = eval("t.get_fragments()[0][1][1]['url']", ns.get());
  ASSERT_TRUE(url) << take_error();
  auto back = images::image_utils::image_from_inlined_image(PyUnicode_AsUTF8(url.get()));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // The decoded PNG equals the image converted to eight-bit RGBA, not the float image itself.
  EXPECT_EQ(*back, images::to_rgba8(*image));
  EXPECT_TRUE(std::string(PyUnicode_AsUTF8(url.get())).starts_with("data:image/png;base64,"));

  // The evaluation record of the thread carries the same data URL.
  namespace art = velmora_client::artifacts;
  // The artifact classes are bound by their type objects so that the Python snippet can construct
  // them directly.
  PyDict_SetItemString(ns.get(), "EvalSample", reinterpret_cast<PyObject*>(py::type_object<art::EvalSample>()));
  PyDict_SetItemString(ns.get(), "EvalSampleInteraction",
                       reinterpret_cast<PyObject*>(py::type_object<art::EvalSampleInteraction>()));
  PyDict_SetItemString(ns.get(), "EvaluationArtifactBase",
                       reinterpret_cast<PyObject*>(py::type_object<art::EvaluationArtifactBase>()));
  // Builds one sample from the thread and serializes it; the JSON path reaches the first turn's
  // content list, checked part by part below.
  exec("import json\n"
       "s = EvalSample(EvalSampleInteraction(t), [], 'd')\n"
       "record = json.loads(EvaluationArtifactBase('n', 'u', 'i').samples_to_quenlith_json([s])[0])\n"
       "content = record['interaction']['New']['turns'][0]['content']\n",
       ns.get());
  EXPECT_EQ(eval_repr("content[0]", ns.get()), "{'type': 'text', 'text': 'see'}");
  // The image part of the record carries the same URL string as the thread's fragment.
  EXPECT_EQ(eval_repr("content[1] == {'type': 'image', 'url': t.get_fragments()[0][1][1]['url']}", ns.get()), "True");
}

TEST(StringThreadObject, AsAnArgument) {
  py::Ref ns = new_namespace();
  // A plain dict stands in as metadata so that its pointer can be checked for identity after
  // conversion.
  py::SharedRef meta(py::Ref::steal(PyDict_New()));
  th::StringThreadWithMetadata value{meta, {}};
  value.inner.turns.emplace_back(Turn::user("u"), TurnWeight{});
  py::Ref obj = py::Ref::steal(th::new_string_thread_object(value));
  ASSERT_TRUE(obj);

  th::StringThreadWithMetadata copy;
  // Conversion copies the turns but keeps the same metadata object: the turns are compared by
  // value, the metadata by pointer.
  ASSERT_TRUE(py::FromPython<th::StringThreadWithMetadata>::convert(obj.get(), "thread", copy)) << take_error();
  EXPECT_EQ(copy.inner, value.inner);
  EXPECT_EQ(copy.metadata.get(), meta.get());

  // A failed conversion returns false with a TypeError pending that names the argument; take_error
  // reads and clears it, so each check starts with no error pending.
  EXPECT_FALSE(py::FromPython<th::StringThreadWithMetadata>::convert(Py_None, "thread", copy));
  EXPECT_EQ(take_error(), "TypeError: argument 'thread': 'NoneType' object cannot be converted to 'StringThread'");
  py::Ref tokenized = py::Ref::steal(th::new_tokenized_thread_object({th::no_metadata(), {}}));
  EXPECT_FALSE(py::FromPython<th::StringThreadWithMetadata>::convert(tokenized.get(), "thread", copy));
  EXPECT_EQ(take_error(),
            "TypeError: argument 'thread': 'TokenizedThread' object cannot be converted to 'StringThread'");

  // An object being assigned to is not read meanwhile.
  {
    // While an exclusive borrow is held, conversion fails with RuntimeError instead of reading the
    // object; the borrow ends at the closing brace.
    auto held = py::Borrow<th::StringThreadWithMetadata>::take(obj.get(), py::Access::Exclusive);
    ASSERT_TRUE(held);
    EXPECT_FALSE(py::FromPython<th::StringThreadWithMetadata>::convert(obj.get(), "thread", copy));
    EXPECT_EQ(take_error(), "RuntimeError: Already mutably borrowed");
  }
  // The debug form prints the metadata as its pointer, so the expected text is built with %p from
  // this run's address.
  EXPECT_EQ(debug_string(copy), "StringThreadWithMetadata { metadata: Py(" +
                                    [&] {
                                      char buf[32];
                                      std::snprintf(buf, sizeof buf, "%p", static_cast<void*>(meta.get()));
                                      return std::string(buf);
                                    }() +
                                    "), inner: StringThread { turns: [(Turn { role: \"user\", content: "
                                    "[Text(\"u\")] }, TurnWeight { flavor: PerToken, mult: 1.0 })], uuid: None } }");
}

// The last copy of a metadata reference dropped on a thread without the
// interpreter lock leaves the release to the next Python entry into the module.
TEST(MetadataRelease, DroppedWithoutTheLockWaitsForTheNextEntry) {
  py::Ref ns = new_namespace();
  // `meta` is the only reference the test keeps; t has no metadata and serves only as a module
  // object whose method call runs the drain.
  py::SharedRef meta = watched_metadata(ns.get());
  put(ns.get(), "t", th::new_string_thread_object({th::no_metadata(), {}}));
  ASSERT_TRUE(alive(ns.get()));

  // The last reference is dropped on a thread that holds no interpreter lock, so the object must
  // outlive this drop until a later entry releases it.
  std::thread([m = std::move(meta)]() mutable { m = py::SharedRef(); }).join();
  EXPECT_TRUE(alive(ns.get()));  // not touched off the lock

  // Any method call of a module class drains what was left.
  EXPECT_EQ(eval_repr("t.uuid()", ns.get()), "None");
  // The t.uuid() call drained the pending release, so the weakref now reads None.
  EXPECT_FALSE(alive(ns.get()));
}

// Copies made and dropped on many threads while a Python thread uses the same
// metadata: copying never needs the lock, and the object goes exactly once.
TEST(MetadataRelease, CopiesOnManyThreads) {
  py::Ref ns = new_namespace();
  th::StringThreadWithMetadata value{watched_metadata(ns.get()), {}};
  value.inner.turns.emplace_back(Turn::user("u"), TurnWeight{});
  // t takes its own reference to the metadata, which keeps the object alive after `value` is
  // cleared.
  put(ns.get(), "t", th::new_string_thread_object(value));
  {
    std::vector<std::thread> workers;
    // The lock is given up for the whole block, so every copy and move in the workers runs without
    // it.
    py::AllowThreads unlocked;
    for (int i = 0; i < 8; ++i)
      workers.emplace_back([copy = value] {
        for (int k = 0; k < 10000; ++k) {
          th::StringThreadWithMetadata again = copy;
          th::StringThreadWithMetadata moved = std::move(again);
        }
      });
    // Every worker is joined before `unlocked` ends, so all worker copies are gone before the lock
    // is taken back.
    for (auto& w : workers) w.join();
  }
  // After `value` is cleared, release_deferred runs any release left pending by the workers; t's
  // reference still keeps the object.
  value = {};
  py::release_deferred();
  EXPECT_TRUE(alive(ns.get()));  // the object t still holds it
  // Deleting t drops the last reference, and the second drain lets the weakref report the object
  // gone.
  exec("del t\n", ns.get());
  py::release_deferred();
  EXPECT_FALSE(alive(ns.get()));
}

}  // namespace
