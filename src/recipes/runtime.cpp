#include "recipes/runtime.hpp"

#include <pthread.h>

#include <algorithm>

#include "recipes/py/python.hpp"

namespace velmora_client {

std::shared_ptr<Runtime> Runtime::start(int threads, const char* name) {
  std::shared_ptr<Runtime> rt(new Runtime());
  Impl& impl = *rt->impl_;
  impl.work.emplace(impl.ioc.get_executor());
  for (int i = 0; i < threads; ++i) {
    impl.threads.emplace_back([&impl, name] {
      pthread_setname_np(pthread_self(), name);
      impl.ioc.run();
    });
  }
  return rt;
}

void Runtime::Impl::stop_and_join() {
  work.reset();
  ioc.stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

Runtime::~Runtime() {
  const auto self = std::this_thread::get_id();
  const bool on_own_worker =
      std::any_of(impl_->threads.begin(), impl_->threads.end(), [&](const std::thread& t) { return t.get_id() == self; });
  if (on_own_worker) {
    // A worker cannot join itself: another thread finishes the job.
    std::thread([impl = std::move(impl_)]() mutable {
      impl->stop_and_join();
      impl.reset();
    }).detach();
    return;
  }
  {
    // Workers may need the interpreter lock to finish what they are doing.
    velmora::py::AllowThreads unlocked;
    impl_->stop_and_join();
  }
  impl_.reset();
}

}  // namespace velmora_client
