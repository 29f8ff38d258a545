// Internal faults: what the module does when its own invariants break. They
// are never reported as Python exceptions, because the state that produced
// them cannot be trusted any more.
#pragma once

#include <string_view>

namespace velmora::py {

// Writes "panic occurred: ..." to standard error and aborts.
[[noreturn]] void panic(std::string_view message, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// Makes std::terminate report the same way (an exception escaping a runtime
// thread, a noexcept violation).
void install_panic_hook();

}  // namespace velmora::py
