#include "images/helper_threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace images::image_detail {

namespace {

// An idle helper waits this long for the next encoding before it ends.
constexpr std::chrono::seconds kKeepAlive{10};
// More than this many helpers would only take turns on the cores.
constexpr std::size_t kMaxHelpers = 7;
constexpr const char* kThreadName = "velmora-image";

// Each entry of the queue asks one helper to take part in that work.
struct Helpers {
  std::mutex mutex;
  std::condition_variable more;
  std::deque<std::shared_ptr<HelpedWork>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty()) {
        ++idle;
        const bool woken = more.wait_for(lock, kKeepAlive, [&] { return !queue.empty(); });
        --idle;
        if (!woken) break;
      }
      auto work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      work->take();
      work.reset();  // the last owner frees the work's state here, outside the lock
      lock.lock();
    }
    --threads;
  }
};

// Set once, and again in a child made by fork(). Used by detached threads up
// to the very end of the process: never destroyed.
Helpers* current = nullptr;

// No thread may hold the lock, or be half-way through changing the queue,
// when the process is copied.
void before_fork() { current->mutex.lock(); }
void after_fork_in_parent() { current->mutex.unlock(); }

// The child has none of the threads the state counts, and its condition
// variable may count waiters that are not there: the child starts from a
// fresh state and leaves the old one (its lock still held) untouched.
void after_fork_in_child() { current = new Helpers(); }

Helpers& helpers() {
  [[maybe_unused]] static const bool registered = [] {
    current = new Helpers();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return true;
  }();
  return *current;
}

}  // namespace

void lend_helpers(const std::shared_ptr<HelpedWork>& work, std::size_t n) {
  Helpers& h = helpers();
  std::size_t start = 0;
  {
    std::lock_guard lock(h.mutex);
    for (std::size_t k = 0; k < n; ++k) h.queue.push_back(work);
    const std::size_t wanted = h.queue.size() > h.idle ? h.queue.size() - h.idle : 0;
    start = std::min(wanted, kMaxHelpers > h.threads ? kMaxHelpers - h.threads : 0);
    h.threads += start;
  }
  if (n > start) h.more.notify_all();
  for (std::size_t k = 0; k < start; ++k) {
    try {
      std::thread([&h] {
        pthread_setname_np(pthread_self(), kThreadName);
        h.serve();
      }).detach();
    } catch (const std::system_error&) {
      // No more threads to be had: the asker does what is left itself.
      std::lock_guard lock(h.mutex);
      h.threads -= start - k;
      break;
    }
  }
}

void recall_helpers(const std::shared_ptr<HelpedWork>& work) {
  Helpers& h = helpers();
  std::lock_guard lock(h.mutex);
  std::erase(h.queue, work);
}

}  // namespace images::image_detail
