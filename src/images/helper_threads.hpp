// Threads that help with the pieces of image encodings. They stay for the
// next image (named, never joined, ending after a while without work), so an
// image does not pay for starting threads. A process made by fork() starts
// with none: the pool's state is made afresh in the child, and its threads
// are started again on first use.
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

// Asks for up to n helpers to call work->take(); never waits for one.
void lend_helpers(const std::shared_ptr<HelpedWork>& work, std::size_t n);

// Withdraws what is still asked for work, once it is over.
void recall_helpers(const std::shared_ptr<HelpedWork>& work);

}  // namespace images::image_detail
