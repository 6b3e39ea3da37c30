/*
 * Joins message and line feed for one write call, and aborts even when that reports failure.
 */
#include "io/fatal.hpp"

#include <cstdlib>
#include <string>

#include "io/output.hpp"

namespace oomsentry {

void fatal(std::string_view message) {
    std::string line(message);
    line += '\n';
    (void)FdOutput(2).write(line);
    std::abort();
}

}  // namespace oomsentry
