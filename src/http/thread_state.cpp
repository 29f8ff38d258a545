#include "http/thread_state.hpp"

#include <link.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

namespace http {

namespace {

// The size of the allocation the loader makes for the C++ runtime's
// thread-local block on a thread's first access to it; 0 when it makes none
// (the runtime is part of the program, or keeps no such block).
std::size_t runtime_block_request() {
  struct Search {
    std::uintptr_t code;
    std::size_t request = 0;
  } search{reinterpret_cast<std::uintptr_t>(&std::uncaught_exceptions)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        bool holds = false;
        const ElfW(Phdr)* tls = nullptr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && s.code >= start && s.code - start < ph.p_memsz) holds = true;
          if (ph.p_type == PT_TLS) tls = &ph;
        }
        if (!holds) return 0;
        // The first module (the program) has its block in every thread from the start.
        if (tls && info->dlpi_tls_modid > 1)
          // As the loader asks: the size, or room to align it where malloc's alignment is not enough.
          s.request = tls->p_align <= alignof(std::max_align_t) ? tls->p_memsz : tls->p_memsz + tls->p_align;
        return 1;
      },
      &search);
  return search.request;
}

}  // namespace

bool thread_state_detail::make_exception_state() noexcept {
  static const std::size_t request = runtime_block_request();
  // The loader cannot report a failed allocation: so the same allocation is
  // tried first, here, where a failure is only an answer. Freed at once, it
  // is the block malloc hands out next for that size on this thread (its
  // per-thread cache), which the loader's allocation then takes.
  if (request) {
    void* probe = std::malloc(request);
    if (!probe) return false;
    std::free(probe);
  }
  [[maybe_unused]] volatile int in_flight = std::uncaught_exceptions();  // (a call declared pure)
  exception_state_made = true;
  return true;
}

std::thread start_thread(std::move_only_function<void()> body) {
  struct Start {
    std::mutex mutex;
    std::condition_variable told;
    enum { kWaiting, kReady, kFailed } state = kWaiting;
  } start;
  std::thread thread([&start, body = std::move(body)]() mutable {
    const bool ready = make_exception_state();
    {
      // Told under the lock: once the starter has the answer, `start` is gone.
      std::lock_guard lock(start.mutex);
      start.state = ready ? Start::kReady : Start::kFailed;
      start.told.notify_one();
    }
    if (ready) body();
  });
  std::unique_lock lock(start.mutex);
  start.told.wait(lock, [&] { return start.state != Start::kWaiting; });
  if (start.state == Start::kFailed) {
    lock.unlock();
    thread.join();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return thread;
}

}  // namespace http
