#include "http/kept_threads.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "http/thread_state.hpp"

namespace http::kept_threads_detail {

namespace {

// An idle thread waits this long for more work before it ends.
constexpr std::chrono::seconds kKeepAlive{10};

void serve(Pool& p) {
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (p.queue.empty()) {
      ++p.idle;
      const bool woken = p.more.wait_for(lock, kKeepAlive, [&] { return !p.queue.empty(); });
      --p.idle;
      if (!woken) break;
    }
    auto work = std::move(p.queue.front());
    p.queue.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // what it held goes here, outside the lock
    lock.lock();
  }
  --p.threads;
}

}  // namespace

void run(Pool& p, const char* name, std::size_t max_threads, std::move_only_function<void()> work) {
  std::unique_lock lock(p.mutex);
  p.queue.push_back(std::move(work));
  // Each idle thread takes one piece of work; more pieces than that need more threads.
  if (p.idle >= p.queue.size() || p.threads >= max_threads) {
    lock.unlock();
    p.more.notify_one();
    return;
  }
  ++p.threads;
  lock.unlock();
  try {
    start_thread([&p, name] {
      pthread_setname_np(pthread_self(), name);
      serve(p);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the work waits for a thread that has one, and
    // the caller learns that none started.
    lock.lock();
    --p.threads;
    throw;
  }
}

}  // namespace http::kept_threads_detail
