// std::regex: include this header, not <regex>.
//
// GCC 12 with -fsanitize=address (the ASan tree) warns that std::function's _M_invoker "may be used
// uninitialized" in libstdc++'s regex compiler, where _NFA::_M_insert_subexpr_end moves a state
// whose matcher was never set. Nothing reads that invoker: a std::function without a target is
// never called, and its manager, which is set, says so. The same code builds clean without the
// sanitizer. The warning is reported at the library's own lines, which a pragma reaches only
// around the header's first inclusion in a file: hence this one place, and it must come before
// anything else that includes <regex> (httplib.h does).
#pragma once

#if defined(__GNUC__) && !defined(__clang__)  // clang has no such warning, and warns of the name
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
