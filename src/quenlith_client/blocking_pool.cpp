/*
 * Runs blocking work on kept threads named "quenlith-block", at most 64 of them. Alongside this it
 * offers a coroutine wrapper that waits for a bool result. blocking() starts the work through
 * async_initiate. A pool thread runs it and posts the completion back.
 */
#include "quenlith_client/blocking_pool.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/kept_threads.hpp"

namespace quenlith_client {

namespace {

// Beyond this many threads, work queues up for the next free one.
constexpr std::size_t kMaxThreads = 64;
constexpr char kThreadName[] = "quenlith-block";

}  // namespace

void run_blocking(std::move_only_function<void()> work) {
  http::run_on_kept_thread<kThreadName, kMaxThreads>(std::move(work));
}

boost::asio::awaitable<bool> blocking(std::move_only_function<bool()> work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
      [](auto handler, std::move_only_function<bool()> work) {
        run_blocking([handler = std::move(handler), work = std::move(work)]() mutable {
          const bool result = work();
          // The result is posted to the handler's associated executor, so the coroutine resumes
          // there rather than on the pool thread.
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(ex, [h = std::move(handler), result]() mutable { std::move(h)(result); });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace quenlith_client
