#pragma once
// Walks the records of an HPROF heap dump: the header, then records of a tag,
// a time stamp and a length, up to the end of the file. A dump that the JVM
// finished ends exactly after its HEAP DUMP END record.

#include <cstdint>
#include <istream>
#include <string>

namespace oomsentry::jvmtest {

struct HprofWalk {
    bool complete = false;
    std::string problem;  // why not, when not
    std::uint64_t records = 0;
    std::uint64_t heap_dump_segments = 0;
};

inline HprofWalk walk_hprof(std::istream& in) {
    constexpr std::uint8_t HEAP_DUMP = 0x0C;
    constexpr std::uint8_t HEAP_DUMP_SEGMENT = 0x1C;
    constexpr std::uint8_t HEAP_DUMP_END = 0x2C;
    HprofWalk walk;
    std::string magic;
    if (!std::getline(in, magic, '\0') || magic != "JAVA PROFILE 1.0.2") {
        walk.problem = "no \"JAVA PROFILE 1.0.2\" header";
        return walk;
    }
    char fixed[12];  // identifier size (u4), time stamp (u8)
    if (!in.read(fixed, sizeof fixed)) {
        walk.problem = "header cut short";
        return walk;
    }
    std::uint8_t last_tag = 0;
    for (;;) {
        char head[9];  // tag (u1), time (u4), length (u4), big-endian
        in.read(head, sizeof head);
        if (in.gcount() == 0 && in.eof()) break;
        if (in.gcount() != sizeof head) {
            walk.problem = "record header cut short after " + std::to_string(walk.records) + " records";
            return walk;
        }
        std::uint32_t length = 0;
        for (int i = 5; i < 9; ++i) length = (length << 8) | static_cast<unsigned char>(head[i]);
        in.seekg(length, std::ios::cur);
        // Seeking past the end succeeds; the position says whether the body was there.
        std::streampos at = in.tellg();
        in.seekg(0, std::ios::end);
        std::streampos end = in.tellg();
        if (at > end) {
            walk.problem = "record " + std::to_string(walk.records) + " runs past the end of the file";
            return walk;
        }
        in.seekg(at);
        last_tag = static_cast<std::uint8_t>(head[0]);
        ++walk.records;
        if (last_tag == HEAP_DUMP_SEGMENT || last_tag == HEAP_DUMP) ++walk.heap_dump_segments;
    }
    if (walk.heap_dump_segments == 0) {
        walk.problem = "no heap dump records";
    } else if (last_tag != HEAP_DUMP_END) {
        walk.problem = "the last record is no HEAP DUMP END";
    } else {
        walk.complete = true;
    }
    return walk;
}

}  // namespace oomsentry::jvmtest
