#include "recipes/py/shared_ref.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "recipes/py/fork.hpp"

namespace velmora::py {

namespace {

struct Queue {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> nonempty{false};
};

std::mutex& queue_mutex();

// Used from any thread up to the very end of the process: never destroyed.
Queue& queue() {
  static Queue* q = [] {
    auto* made = new Queue();
    // Runtime threads queue at any time: a child of fork() finds the queue free.
    keep_free_across_fork<&queue_mutex>();
    return made;
  }();
  return *q;
}

std::mutex& queue_mutex() { return queue().mutex; }

}  // namespace

void release_anywhere(PyObject* object) noexcept {
  if (!object) return;
  // Py_IsInitialized first: after finalization PyGILState_Check answers yes
  // on every thread.
  if (Py_IsInitialized() && PyGILState_Check()) {
    Py_DECREF(object);
    return;
  }
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.objects.push_back(object);
  q.nonempty.store(true, std::memory_order_release);
}

void release_deferred() noexcept {
  Queue& q = queue();
  if (!q.nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(q.mutex);
    objects.swap(q.objects);
    q.nonempty.store(false, std::memory_order_relaxed);
  }
  // Outside the mutex: a __del__ may drop further shared references.
  for (PyObject* o : objects) Py_DECREF(o);
}

void SharedRef::own() noexcept {
  if (!cell_ || cell_.use_count() == 1) return;
  std::shared_ptr<Cell> mine;
  try {
    mine = std::make_shared<Cell>(nullptr);
  } catch (const std::bad_alloc&) {
    return;
  }
  mine->object = Py_NewRef(cell_->object);
  cell_ = std::move(mine);
}

}  // namespace velmora::py
