/*
 * Checks the lookup of a JVM's performance counters in a memory block, and the choice of the
 * memory-map line that names such a block. Block builds a well-formed image byte by byte; a test
 * may then damage single fields before span() hands out a copy for PerfCounters::over to accept or
 * refuse. Counters that are found point into that copy, so the Block has to outlive them. The
 * range tests parse text only and never touch the addresses in it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "triggers/perf_counters.hpp"

namespace oomsentry {
namespace {

// A counter block as the JVM lays it out: prologue, then entries of a header,
// the name and the data, each entry 8-byte aligned.
class Block {
public:
    Block() : bytes_(32) {
        const unsigned char magic[] = {0xca, 0xfe, 0xc0, 0xc0};
        std::memcpy(bytes_.data(), magic, 4);
        bytes_[4] = 1;  // little-endian
        bytes_[5] = 2;  // version 2.0
        // Offset of the first entry, right behind the 32-byte prologue. The explicit type matters,
        // as put() writes as many bytes as its argument has.
        put(24, std::int32_t{32});
        sync();
    }
    Block& add(const std::string& name, char type, std::int64_t value, std::int32_t vector_length = 0) {
        std::size_t at = bytes_.size();
        std::size_t name_at = 20;
        // Rounds up past the name and its terminator to a multiple of 8: for "a", 20 + 1 + 1 = 22
        // gives 24, so the entry is 32 bytes long. Offsets inside an entry count from its own
        // start.
        std::size_t data_at = (name_at + name.size() + 1 + 7) / 8 * 8;
        std::size_t length = data_at + 8;
        bytes_.resize(at + length);
        put(at, static_cast<std::int32_t>(length));
        put(at + 4, static_cast<std::int32_t>(name_at));
        put(at + 8, vector_length);
        bytes_[at + 12] = static_cast<unsigned char>(type);
        put(at + 16, static_cast<std::int32_t>(data_at));
        std::memcpy(bytes_.data() + at + name_at, name.c_str(), name.size() + 1);
        put(at + data_at, value);
        sync();
        return *this;
    }
    void put_int(std::size_t at, std::int32_t value) { put(at, value); }
    // Later edits to the block do not show in a span already taken, and another call overwrites or
    // moves the copy behind it.
    std::span<const std::byte> span() {
        // Aligned the way the JVM's mapping is.
        aligned_.assign((bytes_.size() + 7) / 8, 0);
        std::memcpy(aligned_.data(), bytes_.data(), bytes_.size());
        return {reinterpret_cast<const std::byte*>(aligned_.data()), bytes_.size()};
    }
    std::vector<unsigned char> bytes_;

private:
    template <typename T>
    void put(std::size_t at, T value) {
        std::memcpy(bytes_.data() + at, &value, sizeof value);
    }
    // Runs after each add(), so a test that falsifies the used size at offset 8 must do so last.
    void sync() { put(8, static_cast<std::int32_t>(bytes_.size())); }
    std::vector<std::uint64_t> aligned_;
};

TEST(PerfCounters, FindsLongCountersByName) {
    Block block;
    block.add("sun.gc.generation.1.name", 'B', 0, 8)
        .add("sun.gc.generation.1.space.0.used", 'J', 123456)
        .add("sun.gc.generation.1.maxCapacity", 'J', 999999);
    auto span = block.span();
    auto counters = PerfCounters::over(span);
    ASSERT_TRUE(counters) << to_string(counters.error());
    const volatile std::int64_t* used = counters->find("sun.gc.generation.1.space.0.used");
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(*used, 123456);
    EXPECT_EQ(*counters->find("sun.gc.generation.1.maxCapacity"), 999999);
    // A string (a vector of bytes) is not a counter; a prefix is not a name.
    EXPECT_EQ(counters->find("sun.gc.generation.1.name"), nullptr);
    EXPECT_EQ(counters->find("sun.gc.generation.1.space.0"), nullptr);
    EXPECT_EQ(counters->find("sun.gc.generation.0.space.0.used"), nullptr);
}

TEST(PerfCounters, RefusesBlocksOfAnotherKind) {
    Block wrong_magic;
    wrong_magic.bytes_[0] = 0;
    EXPECT_FALSE(PerfCounters::over(wrong_magic.span()));
    Block big_endian;
    big_endian.bytes_[4] = 0;
    EXPECT_FALSE(PerfCounters::over(big_endian.span()));
    Block overlong;
    overlong.put_int(8, 4096);  // says more is used than there is
    EXPECT_FALSE(PerfCounters::over(overlong.span()));
    // 16 bytes, less than the prologue alone.
    std::vector<std::uint64_t> tiny(2);
    EXPECT_FALSE(PerfCounters::over({reinterpret_cast<const std::byte*>(tiny.data()), 16}));
}

TEST(PerfCounters, ADamagedEntryEndsTheSearchWithoutReadingPastTheBlock) {
    Block block;
    block.add("a", 'J', 1).add("b", 'J', 2);
    // Entry "a" fills bytes 32 to 63 and its length comes first. With that length broken, there is
    // no way to step to "b" at 64.
    block.put_int(32, 100000);  // the first entry's length runs past the end
    auto span = block.span();
    auto counters = PerfCounters::over(span);
    ASSERT_TRUE(counters);
    EXPECT_EQ(counters->find("b"), nullptr);
}

TEST(PerfDataRange, TakesOnlyThisProcessesCounterFile) {
    constexpr const char* RANGE = "7f10a0000000-7f10a0008000 rw-s 00000000 08:01 1234    ";
    auto range = perf_data_range(std::string(RANGE) + "/tmp/hsperfdata_root/4242", 4242);
    ASSERT_TRUE(range);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(range->data()), 0x7f10a0000000u);
    EXPECT_EQ(range->size(), 0x8000u);
    EXPECT_TRUE(perf_data_range(std::string(RANGE) + "/tmp/hsperfdata_app/4242 (deleted)", 4242));
    // In turn: a longer pid that starts with ours, another directory, a mapping without a path,
    // and a start address that is not hexadecimal.
    for (std::string line : {std::string(RANGE) + "/tmp/hsperfdata_root/42420", std::string(RANGE) + "/tmp/other/4242",
                             std::string("7f10a0000000-7f10a0008000 rw-p 00000000 00:00 0 "),
                             std::string("zz-7f10a0008000 rw-s 00000000 08:01 1234    /tmp/hsperfdata_root/4242")}) {
        EXPECT_FALSE(perf_data_range(line, 4242)) << line;
    }
}

}  // namespace
}  // namespace oomsentry
