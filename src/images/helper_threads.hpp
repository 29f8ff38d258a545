// Threads that help with the pieces of image encodings. They stay for the
// next image (see http/kept_threads.hpp), so an image does not pay for
// starting threads.
#pragma once

#include <cstddef>
#include <memory>

namespace images::image_detail {

// Work that helpers share with the thread that asked for them.
class HelpedWork {
 public:
  virtual ~HelpedWork() = default;
  // Does parts of the work until none is left to do. It may be called at any
  // time, even long after the work is over, and must then return at once.
  virtual void take() = 0;
};

// Asks for up to n helpers to call work->take(); never waits for one. A
// helper that comes once the work is gone does nothing.
void lend_helpers(const std::shared_ptr<HelpedWork>& work, std::size_t n);

}  // namespace images::image_detail
