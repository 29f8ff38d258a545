// Threads kept for work handed over to them, shared by the file work of
// downloads and the encoding of image fields. A thread starts when work
// arrives and every one is busy (beyond a limit, work waits for the next free
// one), and ends after a while without work. None is ever joined, so work
// that never returns holds its own thread and nothing else, not even the
// process's exit. A process made by fork() has none of the threads: each
// pool's state is made afresh in the child, and its threads start again on
// first use.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace http {

namespace kept_threads_detail {

struct Pool {
  std::mutex mutex;
  std::condition_variable more;
  std::deque<std::move_only_function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

void run(Pool& pool, const char* name, std::size_t max_threads, std::move_only_function<void()> work);

}  // namespace kept_threads_detail

// Runs work on one of at most MaxThreads threads named Name. Whatever the
// work holds is released on that thread. Throws std::system_error when a
// thread was needed and none could be started (see start_thread); the work
// then waits for one of the threads there are.
template <const char* Name, std::size_t MaxThreads>
void run_on_kept_thread(std::move_only_function<void()> work) {
  using kept_threads_detail::Pool;
  // Set once, and again in a child made by fork(). Used by detached threads
  // up to the very end of the process: never destroyed.
  static Pool* current = nullptr;
  [[maybe_unused]] static const bool registered = [] {
    current = new Pool();
    pthread_atfork(
        // No thread may hold the lock, or be half-way through changing the
        // queue, when the process is copied.
        [] { current->mutex.lock(); }, [] { current->mutex.unlock(); },
        // The child has none of the threads the pool counts (work handed to
        // an idle one would never run), and its condition variable may count
        // waiters that are not there: it starts from a fresh pool and leaves
        // the old one (its lock still held) untouched.
        [] { current = new Pool(); });
    return true;
  }();
  kept_threads_detail::run(*current, Name, MaxThreads, std::move(work));
}

}  // namespace http
