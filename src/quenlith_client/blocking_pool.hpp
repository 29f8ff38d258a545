// Threads for work that may block for any length of time: the file
// operations of downloads. A thread starts when work arrives and every one is
// busy, and ends after a while without work. None is ever joined, so a write
// that never returns (into a FIFO nobody reads) holds its own thread and
// nothing else: not the HTTP transfers, not the caller once it stops waiting,
// not the process's exit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace quenlith_client {

// Runs `work` on a pool thread. Whatever it holds is released there.
void run_blocking(std::move_only_function<void()> work);

// Runs `work` on a pool thread; the awaiting coroutine resumes on its own
// executor with the result. A coroutine frame that waits here is owned by the
// waiting work, so it lives (with what it holds) until the work has ended.
// The pool releases `work` after the coroutine may have moved on, so pass a named
// function object: g++ 12 releases the captures of a lambda written inside
// the co_await expression once too often.
boost::asio::awaitable<bool> blocking(std::move_only_function<bool()> work);

}  // namespace quenlith_client
