#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "heap/class_histogram_text.hpp"

// The JVM's class histogram is outside input: a class name may hold any
// character but the few the JVM refuses. Whatever the text, the parse gives
// rows or an error; the rows it gives are of objects, with a name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto rows = oomsentry::heap::parse_class_histogram(text);
    if (!rows) return 0;
    for (const auto& row : *rows) {
        if (row.instances == 0 || row.bytes < 0 || row.signature.size() < 2) std::abort();
    }
    return 0;
}
