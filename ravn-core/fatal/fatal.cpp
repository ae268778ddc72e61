#include "ravn-core/fatal/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace ravn {

void fatal(std::string_view what, std::source_location where) noexcept {
  std::fprintf(stderr, "fatal: %.*s at %s:%u (%s)\n", static_cast<int>(what.size()), what.data(),
               where.file_name(), static_cast<unsigned>(where.line()), where.function_name());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ravn
