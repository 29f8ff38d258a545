#include "recipes/runtime.hpp"

#include <pthread.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <new>
#include <system_error>

#include "http/thread_state.hpp"
#include "logging/log.hpp"
#include "recipes/py/interpreter_lock.hpp"

namespace velmora_client {

namespace {

constexpr std::string_view kLogTarget = "velmora_client::runtime";

struct Registry {
  std::mutex mutex;
  bool exiting = false;
  std::vector<std::weak_ptr<void>> live;
};

std::mutex& registry_mutex();

Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry();  // used until the process ends: never destroyed
    // Runtimes start and stop on any thread: a child of fork() finds the list free.
    velmora::py::keep_free_across_fork<&registry_mutex>();
    return made;
  }();
  return *r;
}

// A worker's loop. A handler that throws for want of memory or of a
// descriptor has failed its own work (what waits on it is told by the
// operation's owner, or by the frames the unwinding destroyed); the thread
// logs it and serves on, so the runtime and the process stay up. Any other
// exception is a broken invariant and ends the process (the fault handler).
void serve(boost::asio::io_context& ioc, const char* name) {
  // (The line is dropped when memory is short.)
  auto report = [name](const char* what) {
    logging::error(kLogTarget, "{}: a handler failed: {}; its operation failed, the runtime goes on", name, what);
  };
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::bad_alloc&) {
      report("out of memory");
    } catch (const std::system_error& e) {
      report(e.what());
    } catch (const boost::system::system_error& e) {
      report(e.what());
    }
  }
}

std::mutex& registry_mutex() { return registry().mutex; }

}  // namespace

std::shared_ptr<Runtime> Runtime::start(int threads, const char* name) {
  std::shared_ptr<Runtime> rt(new Runtime());
  Impl& impl = *rt->impl_;
  impl.work.emplace(impl.ioc.get_executor());
  // The descriptors the runtime waits on (epoll, its wake-up and timer fds)
  // are made now, by the caller, rather than by the first timer or socket
  // some handler makes on a worker: with no descriptor free the caller hears of it.
  try {
    boost::asio::steady_timer make_reactor(impl.ioc);
  } catch (const boost::system::system_error& e) {
    throw std::system_error(e.code().value(), std::generic_category(), "cannot create the runtime's event poller");
  }
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.exiting) return rt;
  std::erase_if(reg.live, [](const auto& w) { return w.expired(); });
  reg.live.emplace_back(rt->impl_);
  // Room first: a thread started and then dropped for want of room to keep
  // it would end the process (a joinable std::thread destroyed).
  impl.threads.reserve(static_cast<std::size_t>(threads));
  impl.ids.reserve(static_cast<std::size_t>(threads));
  try {
    for (int i = 0; i < threads; ++i) {
      impl.threads.push_back(http::start_thread([&impl, name] {
        pthread_setname_np(pthread_self(), name);
        velmora::py::mark_runtime_thread();
        serve(impl.ioc, name);
        velmora::py::release_thread_state();
      }));
      impl.ids.push_back(impl.threads.back().get_id());
    }
  } catch (const std::system_error& e) {
    // No half-started runtime: the threads that did start (they have run
    // nothing yet) are stopped and joined as `rt` goes, after the registry's
    // lock and with the interpreter lock let go, and the caller gets the error.
    throw std::system_error(e.code(), "cannot start a runtime thread");
  }
  return rt;
}

void Runtime::stop_all_at_exit() {
  std::vector<std::weak_ptr<void>> live;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.exiting = true;
    live.swap(reg.live);
  }
  for (auto& w : live) {
    auto impl = std::static_pointer_cast<Impl>(w.lock());
    // A forked child joins only threads it started.
    if (impl && !impl->owner.inherited()) impl->stop_and_join();
  }
}

bool Runtime::exiting() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.exiting;
}

void Runtime::Impl::stop_and_join() {
  std::lock_guard lock(join_mutex);
  work.reset();
  ioc.stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

Runtime::~Runtime() {
  if (impl_->owner.inherited()) {
    // A child of fork() has none of its threads to stop or join, and the
    // io_context's wake-ups would signal a condition variable that counts
    // the parent's waiters: all of it is left alone, queued work and
    // sockets included (the child's memory goes with it).
    velmora::py::abandon(std::move(impl_));
    return;
  }
  const auto self = std::this_thread::get_id();
  const bool on_own_worker = std::find(impl_->ids.begin(), impl_->ids.end(), self) != impl_->ids.end();
  if (on_own_worker) {
    // A worker cannot join itself: another thread finishes the job.
    try {
      // (A share of its own: the joiner waits for this worker too, so it drops the last.)
      http::start_thread([impl = impl_]() mutable {
        impl->stop_and_join();
        impl.reset();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the workers are stopped and end on their own,
      // never joined, and what they share is kept until the process ends.
      impl_->work.reset();
      impl_->ioc.stop();
      velmora::py::abandon(std::move(impl_));
    }
    return;
  }
  {
    // Workers may need the interpreter lock to finish what they are doing.
    // Once the interpreter is gone there is no lock (and asking whether this
    // thread holds it answers yes on every thread).
    std::optional<velmora::py::AllowThreads> unlocked;
    if (Py_IsInitialized()) unlocked.emplace();
    impl_->stop_and_join();
  }
  impl_.reset();
}

}  // namespace velmora_client
