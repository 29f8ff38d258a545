#include "quenlith_client/blocking_pool.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quenlith_client {

namespace {

// An idle thread waits this long for more work before it ends.
constexpr std::chrono::seconds kKeepAlive{10};
// Beyond this many threads, work queues up for the next free one.
constexpr int kMaxThreads = 64;
constexpr const char* kThreadName = "quenlith-block";

struct Pool {
  std::mutex mutex;
  std::condition_variable more;
  std::deque<std::move_only_function<void()>> queue;
  int threads = 0;
  int idle = 0;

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
      work();
      work = nullptr;  // what it held goes here, outside the lock
      lock.lock();
    }
    --threads;
  }
};

// Set once, and again in a child made by fork(). Used by detached threads up
// to the very end of the process: never destroyed.
Pool* current = nullptr;

// No thread may hold the lock, or be half-way through changing the queue,
// when the process is copied.
void before_fork() { current->mutex.lock(); }
void after_fork_in_parent() { current->mutex.unlock(); }

// The child has none of the threads the pool counts: work handed to an idle
// one would never run. It starts from a fresh pool and leaves the old one
// (its lock still held) untouched.
void after_fork_in_child() { current = new Pool(); }

Pool& pool() {
  [[maybe_unused]] static const bool registered = [] {
    current = new Pool();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return true;
  }();
  return *current;
}

}  // namespace

void run_blocking(std::move_only_function<void()> work) {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  p.queue.push_back(std::move(work));
  // Each idle thread takes one piece of work; more pieces than that need more threads.
  if (p.idle >= static_cast<int>(p.queue.size()) || p.threads >= kMaxThreads) {
    lock.unlock();
    p.more.notify_one();
    return;
  }
  ++p.threads;
  lock.unlock();
  std::thread([&p] {
    pthread_setname_np(pthread_self(), kThreadName);
    p.serve();
  }).detach();
}

boost::asio::awaitable<bool> blocking(std::move_only_function<bool()> work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
      [](auto handler, std::move_only_function<bool()> work) {
        run_blocking([handler = std::move(handler), work = std::move(work)]() mutable {
          const bool result = work();
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(ex, [h = std::move(handler), result]() mutable { std::move(h)(result); });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace quenlith_client
