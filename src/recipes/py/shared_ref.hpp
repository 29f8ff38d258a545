// Python objects held by C++ values that travel between threads.
//
// A Ref must be copied and dropped with the interpreter lock held. Values such
// as conversation threads are copied into work that runtime threads carry out
// and are dropped there, where taking the lock could stall a runtime behind a
// Python thread (and would run arbitrary Python code, a __del__, on it). So:
//   - copies of a SharedRef share one reference through an atomic count and
//     never touch the interpreter;
//   - the reference itself is dropped by whichever copy goes last: at once on
//     a thread that holds the lock, else it waits in a queue that the next
//     Python thread entering the module empties (every method, getter, setter
//     and coroutine step does).
// References still queued when the interpreter goes away are left alone.
//
// For the cyclic garbage collector the reference belongs to a copy only while
// that copy is its sole share: a Python object reports the object it holds
// (traverse) only then, since a share held elsewhere (a coroutine's argument,
// work on a runtime) is a reference from outside the Python heap. A Python
// object takes a reference of its own when it receives a value (own), so that
// objects made from one another (a thread and its builder's result) never
// share one.
#pragma once

#include <memory>

#include "recipes/py/python.hpp"

namespace velmora::py {

// Drops a strong reference (may be null) from any thread.
void release_anywhere(PyObject* object) noexcept;

// Drops the references queued by release_anywhere; interpreter lock held.
// Costs one atomic load when the queue is empty.
void release_deferred() noexcept;

class SharedRef {
 public:
  // Holds nothing.
  SharedRef() = default;
  // Takes over `ref`; interpreter lock held.
  explicit SharedRef(Ref ref) : cell_(std::make_shared<Cell>(ref.release())) {}

  // The object, borrowed (null when empty). Valid while this copy lives.
  PyObject* get() const { return cell_ ? cell_->object : nullptr; }
  // A new reference to the object; interpreter lock held.
  Ref ref() const { return Ref::borrow(get()); }

  // Visits the object when this copy is its only share; interpreter lock
  // held. No other thread can then take a share: a copy is made from a copy.
  int traverse(visitproc visit, void* arg) const {
    if (cell_ && cell_.use_count() == 1) Py_VISIT(cell_->object);
    return 0;
  }
  // Makes this copy the only share of a reference of its own; interpreter
  // lock held. Without memory for it the share stays as it was (the
  // collector then counts the object as held from outside).
  void own() noexcept;

 private:
  struct Cell {
    explicit Cell(PyObject* o) : object(o) {}
    ~Cell() { release_anywhere(object); }
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;
    PyObject* object;
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace velmora::py
