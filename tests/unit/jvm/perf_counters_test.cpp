/*
 * Builds small blocks of JVM performance counters in memory and checks that PerfCounters finds
 * entries by exact name and kind, and copes with damaged blocks. A test fills a block, takes its
 * span, opens it with PerfCounters::over and queries the result. perf_data_range is tested
 * separately: it takes a line in the format of Linux's /proc/self/maps and gives the address range
 * of the process's counter file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/perf_counter_block.hpp"
#include "jvm/perf_counters.hpp"

namespace oomsentry {
namespace {

TEST(PerfCounters, FindsLongCountersByName) {
    PerfCounterBlock block;
    // 'J' and 'B' are the JVM's type letters for long and byte. The byte entry is there for find
    // to pass over.
    block.add("sun.gc.generation.1.name", 'B', 0, 8)
        .add("sun.gc.generation.1.space.0.used", 'J', 123456)
        .add("sun.gc.generation.1.maxCapacity", 'J', 999999);
    auto span = block.span();
    auto counters = PerfCounters::over(span);
    ASSERT_TRUE(counters) << to_string(counters.error());
    // The result is a pointer to the counter, not its value, and volatile makes each dereference
    // read memory again. Null means no such counter.
    const volatile std::int64_t* used = counters->find("sun.gc.generation.1.space.0.used");
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(*used, 123456);
    EXPECT_EQ(*counters->find("sun.gc.generation.1.maxCapacity"), 999999);
    // A string (a vector of bytes) is not a counter; a prefix is not a name.
    EXPECT_EQ(counters->find("sun.gc.generation.1.name"), nullptr);
    EXPECT_EQ(counters->find("sun.gc.generation.1.space.0"), nullptr);
    EXPECT_EQ(counters->find("sun.gc.generation.0.space.0.used"), nullptr);
}

TEST(PerfCounters, FindsStringCountersByNameAndOnlyThem) {
    PerfCounterBlock block;
    block.add_text("sun.gc.policy.name", "GarbageFirst")
        .add("sun.gc.policy.collectors", 'J', 1)
        .add_text("sun.gc.generation.0.name", "");
    auto span = block.span();
    auto counters = PerfCounters::over(span);
    ASSERT_TRUE(counters) << to_string(counters.error());
    EXPECT_EQ(counters->find_text("sun.gc.policy.name"), "GarbageFirst");
    // An empty string that exists gives "", while a missing or non-string entry gives no value.
    EXPECT_EQ(counters->find_text("sun.gc.generation.0.name"), "");
    EXPECT_EQ(counters->find_text("sun.gc.policy.collectors"), std::nullopt);
    EXPECT_EQ(counters->find("sun.gc.policy.name"), nullptr);
}

TEST(PerfCounters, AStringThatRunsPastItsEntryIsNone) {
    PerfCounterBlock block;
    block.add_text("sun.gc.policy.name", "Copy:MSC");
    // Byte 40 is 32, where the first entry begins, plus 8 bytes into that entry.
    block.put_int(32 + 8, 4096);  // a vector length beyond the entry
    auto span = block.span();
    auto counters = PerfCounters::over(span);
    // Opening still succeeds: a damaged entry shows up at the lookup, not here.
    ASSERT_TRUE(counters);
    EXPECT_EQ(counters->find_text("sun.gc.policy.name"), std::nullopt);
}

TEST(PerfCounters, RefusesBlocksOfAnotherKind) {
    PerfCounterBlock wrong_magic;
    // Each block starts valid and has one header field spoilt, so a refusal has a single cause:
    // byte 0 for the magic, byte 4 for the byte order, offset 8 for the used size.
    wrong_magic.bytes_[0] = 0;
    EXPECT_FALSE(PerfCounters::over(wrong_magic.span()));
    PerfCounterBlock big_endian;
    big_endian.bytes_[4] = 0;
    EXPECT_FALSE(PerfCounters::over(big_endian.span()));
    PerfCounterBlock overlong;
    overlong.put_int(8, 4096);  // says more is used than there is
    EXPECT_FALSE(PerfCounters::over(overlong.span()));
    // Two 64-bit words give 16 aligned bytes, fewer than the 32 that precede the first entry.
    std::vector<std::uint64_t> tiny(2);
    EXPECT_FALSE(PerfCounters::over({reinterpret_cast<const std::byte*>(tiny.data()), 16}));
}

TEST(PerfCounters, ADamagedEntryEndsTheSearchWithoutReadingPastTheBlock) {
    PerfCounterBlock block;
    block.add("a", 'J', 1).add("b", 'J', 2);
    block.put_int(32, 100000);  // the first entry's length runs past the end
    auto span = block.span();
    auto counters = PerfCounters::over(span);
    ASSERT_TRUE(counters);
    // Entry "b" is intact, but the way to it leads over the first entry's length.
    EXPECT_EQ(counters->find("b"), nullptr);
}

TEST(PerfDataRange, TakesOnlyThisProcessesCounterFile) {
    constexpr const char* RANGE = "7f10a0000000-7f10a0008000 rw-s 00000000 08:01 1234    ";
    auto range = perf_data_range(std::string(RANGE) + "/tmp/hsperfdata_root/4242", 4242);
    ASSERT_TRUE(range);
    // The address is compared and never read, as nothing is mapped there. The size is end minus
    // start: 0x7f10a0008000 - 0x7f10a0000000 = 0x8000.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(range->data()), 0x7f10a0000000u);
    EXPECT_EQ(range->size(), 0x8000u);
    // Linux appends " (deleted)" once a mapped file is unlinked; the mapping is still usable. The
    // user part of the directory name may vary.
    EXPECT_TRUE(perf_data_range(std::string(RANGE) + "/tmp/hsperfdata_app/4242 (deleted)", 4242));
    // Refused in turn: a longer process id that begins with 4242, another directory, a mapping
    // without a file, and a start address that is not hexadecimal.
    for (std::string line : {std::string(RANGE) + "/tmp/hsperfdata_root/42420", std::string(RANGE) + "/tmp/other/4242",
                             std::string("7f10a0000000-7f10a0008000 rw-p 00000000 00:00 0 "),
                             std::string("zz-7f10a0008000 rw-s 00000000 08:01 1234    /tmp/hsperfdata_root/4242")}) {
        EXPECT_FALSE(perf_data_range(line, 4242)) << line;
    }
}

}  // namespace
}  // namespace oomsentry
