// A private asynchronous runtime: one io_context served by N named threads.
// The last share stops it and joins its threads, handing the join to another
// thread when it is released on one of its own workers. In a child of fork()
// a runtime of the parent has no threads: it is neither used nor stopped
// there (see py/fork.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recipes/py/fork.hpp"

namespace velmora_client {

class Runtime {
 public:
  static std::shared_ptr<Runtime> start(int threads, const char* name);
  ~Runtime();

  boost::asio::any_io_executor executor() { return impl_->ioc.get_executor(); }

  // Whether another process started it: this one is a child of fork(), and
  // nothing may be handed to its executor.
  bool inherited() const { return impl_->owner.inherited(); }

  // Once the interpreter has finalized: stops every runtime of this process
  // and joins its threads, so none outlives the interpreter into the process's own teardown.
  // Runtimes started later get no threads (nothing would drive what they do).
  static void stop_all_at_exit();
  // Whether stop_all_at_exit has run: nothing runs on a runtime any more.
  static bool exiting();

 private:
  struct Impl {
    velmora::py::Owner owner;
    boost::asio::io_context ioc;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::mutex join_mutex;  // the owner and the exit hook may both stop it
    std::vector<std::thread> threads;
    std::vector<std::thread::id> ids;  // fixed once started: read without the mutex
    void stop_and_join();
  };
  Runtime() : impl_(std::make_shared<Impl>()) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora_client
