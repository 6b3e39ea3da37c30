#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.hpp"

namespace oomsentry::heap {

// One row of the JVM's own class histogram, its class named as the agent's
// table names it.
struct HistogramRow {
    std::string signature;
    std::uint64_t instances = 0;
    std::int64_t bytes = 0;

    bool operator==(const HistogramRow&) const = default;
};

// A class's name as the JVM's tools print it ("java.lang.String", "[B",
// "[Ljava.lang.Object;", a hidden class's "Foo$$Lambda/0x0800"), as its JVM
// type signature ("Ljava/lang/String;", "[B", "[Ljava/lang/Object;",
// "LFoo$$Lambda.0x0800;"). No class name holds a "." inside the JVM, and "/"
// is printed only before a hidden class's suffix, so the two swap back.
std::string signature_of(std::string_view printed_name);

// The rows of the text that GC.class_histogram prints: its header, a
// rule, the numbered rows ("   1:   7210   333080  [B (java.base@17)"), and
// the "Total" line, whose sums the rows must make up. The module after a
// name is left out: a named module's, in parentheses, is the last word.
// Anything else, a row out of sequence or a line that is none of these
// above all, is an error naming the line: a class name may hold a line feed,
// and a row it forges breaks the sequence or the sums.
Result<std::vector<HistogramRow>> parse_class_histogram(std::string_view text);

}  // namespace oomsentry::heap
