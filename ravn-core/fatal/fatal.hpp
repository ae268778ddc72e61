// fatal: the one way the program stops on a broken invariant.
//
//   if (ctx == nullptr) fatal("SHA-256 context allocation");
//
// It prints "fatal: {what} at {file}:{line} ({function})" to standard error and aborts.
// Use it only for what cannot fail unless the program or its libraries are broken (an
// allocation in a library that reports no other failure, a built-in value that must
// parse, a record that must serialise); everything that input can cause is an error
// value instead.
#pragma once

#include <source_location>
#include <string_view>

namespace ravn {

[[noreturn]] void fatal(std::string_view what,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace ravn
