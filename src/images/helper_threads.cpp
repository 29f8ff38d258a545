#include "images/helper_threads.hpp"

#include <system_error>

#include "http/kept_threads.hpp"

namespace images::image_detail {

namespace {

// More than this many helpers would only take turns on the cores.
constexpr std::size_t kMaxHelpers = 7;
constexpr char kThreadName[] = "velmora-image";

}  // namespace

void lend_helpers(const std::shared_ptr<HelpedWork>& work, std::size_t n) {
  const std::weak_ptr<HelpedWork> weak = work;
  for (std::size_t k = 0; k < n; ++k) {
    try {
      http::run_on_kept_thread<kThreadName, kMaxHelpers>([weak] {
        if (auto w = weak.lock()) w->take();
      });
    } catch (const std::system_error&) {
      return;  // no more threads to be had: the asker does what is left itself
    }
  }
}

}  // namespace images::image_detail
