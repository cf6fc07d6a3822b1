// Thread names, so that a debugger and the log show each thread's role.
#pragma once

#include <string>
#include <string_view>

namespace brisolt::base {

// Names the calling thread (Linux keeps at most 15 characters).
void set_thread_name(std::string_view name);
std::string thread_name();

}  // namespace brisolt::base
