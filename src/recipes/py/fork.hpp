// A process made by fork() has one thread: the one that forked. Whatever
// its parent started (runtimes and their threads, the work queued on them,
// connections and the handles on them) is there as a copy of memory that
// nothing drives, and that still shares sockets and descriptors with the
// parent. So in a child:
//   - what belongs to the parent says so (`Owner::inherited`), and is not
//     used: its callers fail at once instead;
//   - it is never destroyed either (`abandon`): its destructor would wait for
//     the parent's threads, wake them through a condition variable only they
//     wait on, or close the parent's connections. Its memory goes with the
//     child;
//   - a lock that a thread of the parent might have held at the fork is
//     taken around it (`keep_free_across_fork`), so the child finds it free.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace velmora::py {

// The calling process's id, kept up to date in a child of fork().
pid_t this_process() noexcept;

// The process that made something: stamped when it is made.
class Owner {
 public:
  // Whether it was made by another process: this one is a child of fork().
  bool inherited() const noexcept { return pid_ != this_process(); }

 private:
  pid_t pid_ = this_process();
};

namespace detail {
// Keeps the share until the process ends.
void keep_for_good(std::shared_ptr<void> kept) noexcept;
}  // namespace detail

// Registers `before` to run before every fork() (on the forking thread),
// `in_parent` and `in_child` after it.
void at_fork(void (*before)(), void (*in_parent)(), void (*in_child)());

// Takes `value` (moved out: what is left behind must be harmless to destroy)
// where nothing ever destroys it.
template <class T>
void abandon(T&& value) noexcept {
  using V = std::remove_cvref_t<T>;
  std::shared_ptr<V> kept;
  try {
    kept = std::make_shared<V>(std::forward<T>(value));
  } catch (const std::bad_alloc&) {
    // No memory to keep it in a list: it is moved into storage that is never
    // destroyed, which keeps whatever it holds as well.
    alignas(V) unsigned char nowhere[sizeof(V)];
    ::new (static_cast<void*>(nowhere)) V(std::forward<T>(value));
    return;
  }
  detail::keep_for_good(std::move(kept));
}

// Takes the mutex `Get()` returns before every fork() and lets it go after it
// in both processes. Its holders must never wait for the interpreter lock, or
// for anything a forking thread might hold, while they hold it.
template <auto Get>
void keep_free_across_fork() {
  at_fork([] { Get().lock(); }, [] { Get().unlock(); }, [] { Get().unlock(); });
}

}  // namespace velmora::py
