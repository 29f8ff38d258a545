// The blocking pool: work that never ends holds its own thread and nothing
// else, and an awaiting coroutine resumes on its own executor.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "quenlith_client/blocking_pool.hpp"

namespace {

namespace qc = quenlith_client;
using namespace std::chrono_literals;

// Three tasks block until the end of the test. All twenty later tasks must still finish within ten
// seconds, so they cannot be waiting behind the stuck ones.
TEST(BlockingPool, StuckWorkHoldsUpNothingElse) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  constexpr int kStuck = 3, kOthers = 20;
  for (int i = 0; i < kStuck; ++i) qc::run_blocking([released] { released.wait(); });
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kOthers; ++i) qc::run_blocking([done] { ++*done; });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (*done < kOthers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*done, kOthers);
  // This releases the three stuck tasks; each holds its own copy of the shared future.
  release.set_value();
}

TEST(BlockingPool, AwaitedWorkResumesOnTheCallersExecutor) {
  boost::asio::io_context ioc;
  std::thread::id worker, resumed;
  auto result = boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<bool> {
        const bool r = co_await qc::blocking([&] {
          worker = std::this_thread::get_id();
          return true;
        });
        resumed = std::this_thread::get_id();
        co_return r;
      },
      boost::asio::use_future);
  // The io_context runs on the test thread, so the coroutine starts and must resume here, while
  // the work itself must run on another thread.
  ioc.run_for(10s);
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
}

}  // namespace
