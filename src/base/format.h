// fmt, with its formatting engine linked from the shared library instead of compiled into each
// file. fmt 9 declares no explicit instantiation of detail::vformat_to<char> (fmt 10 does), so
// every file that logged through spdlog or called fmt::format_to compiled its own copy of the
// engine (float and integer writers, Dragon4): about half of such a file's build time under the
// sanitizers. libfmt.so exports that instantiation. Not under clang (the fuzz build): it mangles
// the parameter's `conditional<...>::type` unreduced, a name the GCC-built library lacks.
#pragma once

#include <fmt/format.h>

#if FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY) && !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
