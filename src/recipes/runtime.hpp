// A private asynchronous runtime: one io_context served by N named threads.
// The last share stops it and joins its threads, handing the join to another
// thread when it is released on one of its own workers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora_client {

class Runtime {
 public:
  static std::shared_ptr<Runtime> start(int threads, const char* name);
  ~Runtime();

  boost::asio::any_io_executor executor() { return impl_->ioc.get_executor(); }

 private:
  struct Impl {
    boost::asio::io_context ioc;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    void stop_and_join();
  };
  Runtime() : impl_(std::make_unique<Impl>()) {}
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora_client
