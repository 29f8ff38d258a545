#include "recipes/py/fork.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace velmora::py {

namespace {

// One share kept for good, in a list that is only ever pushed to: a child
// may abandon from any thread, and the list needs no lock across fork().
struct Kept {
  std::shared_ptr<void> share;
  Kept* next;
};
std::atomic<Kept*> kept_list{nullptr};

}  // namespace

namespace {

// Asked on every await, so kept here rather than asked of the kernel each
// time (glibc keeps no copy): fork() brings it up to date in the child
// before it returns there. Registered as the library loads, so that it runs
// before any fork handler that might ask.
std::atomic<pid_t> current_pid{0};
void note_pid() noexcept { current_pid.store(getpid(), std::memory_order_relaxed); }
[[maybe_unused]] const bool pid_tracked = (note_pid(), at_fork(nullptr, nullptr, note_pid), true);

}  // namespace

pid_t this_process() noexcept {
  if (const pid_t known = current_pid.load(std::memory_order_relaxed)) return known;
  note_pid();  // asked while the library is still being loaded
  return current_pid.load(std::memory_order_relaxed);
}

namespace detail {

void keep_for_good(std::shared_ptr<void> share) noexcept {
  auto* node = new (std::nothrow) Kept{nullptr, kept_list.load(std::memory_order_relaxed)};
  if (!node) {
    // See abandon: the share stays held, in storage never destroyed.
    alignas(std::shared_ptr<void>) unsigned char nowhere[sizeof(std::shared_ptr<void>)];
    ::new (static_cast<void*>(nowhere)) std::shared_ptr<void>(std::move(share));
    return;
  }
  node->share = std::move(share);
  while (!kept_list.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

}  // namespace detail

// pthread_atfork fails only when there is no memory for the entry: a fork
// then goes without this care, as with any library that takes none.
void at_fork(void (*before)(), void (*in_parent)(), void (*in_child)()) {
  static_cast<void>(pthread_atfork(before, in_parent, in_child));
}

}  // namespace velmora::py
