// std::regex: include this header, not <regex>.
//
// GCC 12 with -fsanitize=address (the ASan tree) warns that a std::function "may be used
// uninitialized" in libstdc++'s regex compiler: _NFA::_M_insert_subexpr_end moves a
// subexpression-end state, and _State's move constructor moves the state's matcher (that
// std::function) only for a matching state, so the move it warns of never runs. Through ASan's
// instrumentation GCC loses sight of that test; without the sanitizer, or with the others, the same
// code builds clean. The warning is reported at the library's own lines, which a pragma reaches
// only around the header's first inclusion in a file: hence this one place, which must come before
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
