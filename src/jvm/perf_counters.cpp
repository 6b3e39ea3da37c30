/*
 * Finds the JVM's counter block in this process's own memory map and reads named entries from it
 * in place. own_perf_data_mapping runs perf_data_range over the lines of /proc/self/maps to get
 * the address range, and PerfCounters::over checks the prologue before an object can exist. Both
 * lookups then go through one walk over the entries. What they return points into the block and is
 * not copied, so it holds only while the mapping does.
 */
#include "jvm/perf_counters.hpp"

#include <charconv>
#include <cstring>
#include <unistd.h>

#include "io/files.hpp"

namespace oomsentry {

namespace {

// The block's layout: a prologue, then entries one after another, each a
// header, its name (NUL-terminated) and its data.
constexpr std::size_t PROLOGUE_SIZE = 32;
constexpr std::size_t MAGIC_OFFSET = 0;
constexpr std::size_t BYTE_ORDER_OFFSET = 4;
constexpr std::size_t MAJOR_VERSION_OFFSET = 5;
constexpr std::size_t USED_OFFSET = 8;
constexpr std::size_t ENTRY_OFFSET_OFFSET = 24;
// The offsets above count from the start of the block; the entry offsets from here on count from
// the start of the entry.
constexpr std::size_t ENTRY_HEADER_SIZE = 20;
constexpr std::size_t ENTRY_NAME_OFFSET = 4;
constexpr std::size_t ENTRY_VECTOR_LENGTH = 8;
constexpr std::size_t ENTRY_DATA_TYPE = 12;
constexpr std::size_t ENTRY_DATA_OFFSET = 16;
constexpr unsigned char MAGIC[] = {0xca, 0xfe, 0xc0, 0xc0};
constexpr std::byte LITTLE_ENDIAN_ORDER{1};
constexpr std::byte VERSION_2{2};
constexpr std::byte LONG_TYPE{'J'};
constexpr std::byte BYTE_TYPE{'B'};

// Copies the bytes, as an offset need not be aligned for an int. It checks no bounds and swaps no
// bytes: the caller must know that four bytes follow the offset.
std::int32_t int_at(std::span<const std::byte> block, std::size_t offset) {
    std::int32_t value;
    std::memcpy(&value, block.data() + offset, sizeof value);
    return value;
}

}  // namespace

Result<PerfCounters> PerfCounters::over(std::span<const std::byte> block) {
    if (block.size() < PROLOGUE_SIZE || std::memcmp(block.data() + MAGIC_OFFSET, MAGIC, sizeof MAGIC) != 0) {
        return fail(Error::unavailable("the JVM's performance counters are in no format known here"));
    }
    if (block[BYTE_ORDER_OFFSET] != LITTLE_ENDIAN_ORDER || block[MAJOR_VERSION_OFFSET] != VERSION_2) {
        return fail(Error::unavailable("the JVM's performance counters are of a version not known here"));
    }
    // The count includes the prologue, so 32 means no entries. A negative count fails the signed
    // comparison before the cast could make it huge.
    auto used = int_at(block, USED_OFFSET);
    if (used < static_cast<std::int32_t>(PROLOGUE_SIZE) || static_cast<std::size_t>(used) > block.size()) {
        return fail(Error::unavailable("the JVM's performance counters are damaged"));
    }
    return PerfCounters(block);
}

// Walks the entries from the offset the prologue gives, each length leading to the next entry. The
// first match of both name and type wins.
std::optional<std::pair<std::span<const std::byte>, std::int32_t>> PerfCounters::entry(std::string_view name,
                                                                                        std::byte type) const {
    // The JVM appends entries while it runs, so the bound is read anew.
    auto used = static_cast<std::size_t>(int_at(block_, USED_OFFSET));
    if (used > block_.size()) return std::nullopt;
    auto offset = static_cast<std::size_t>(int_at(block_, ENTRY_OFFSET_OFFSET));
    while (offset >= PROLOGUE_SIZE && offset + ENTRY_HEADER_SIZE <= used) {
        auto length = int_at(block_, offset);
        // A length of 0 would hold the walk in place, and one past the bound would leave the
        // block. The next entry cannot be located from either, so the search ends.
        if (length < static_cast<std::int32_t>(ENTRY_HEADER_SIZE) || offset + static_cast<std::size_t>(length) > used) {
            return std::nullopt;
        }
        auto entry = block_.subspan(offset, static_cast<std::size_t>(length));
        auto name_at = static_cast<std::size_t>(int_at(entry, ENTRY_NAME_OFFSET));
        auto data_at = static_cast<std::size_t>(int_at(entry, ENTRY_DATA_OFFSET));
        auto vector_length = int_at(entry, ENTRY_VECTOR_LENGTH);
        std::size_t data_size = vector_length == 0 ? sizeof(std::int64_t) : static_cast<std::size_t>(vector_length);
        // An entry that fails here is passed over and the walk goes on. The room is subtracted,
        // not added to, so a huge data_at cannot wrap: in a 40-byte entry with data at 32, 8 bytes
        // fit and 9 do not.
        if (name_at < entry.size() && vector_length >= 0 && data_at <= entry.size() &&
            data_size <= entry.size() - data_at && entry[ENTRY_DATA_TYPE] == type) {
            const char* entry_name = reinterpret_cast<const char*>(entry.data() + name_at);
            std::size_t room = entry.size() - name_at;
            std::size_t name_length = strnlen(entry_name, room);
            // A name length equal to the room means no NUL inside the entry, so it is not
            // compared.
            if (name_length < room && std::string_view(entry_name, name_length) == name) {
                return std::pair{entry.subspan(data_at, data_size), vector_length};
            }
        }
        offset += static_cast<std::size_t>(length);
    }
    return std::nullopt;
}

const volatile std::int64_t* PerfCounters::find(std::string_view name) const {
    auto found = entry(name, LONG_TYPE);
    // A vector of longs is refused, as the caller gets a pointer to one value.
    if (!found || found->second != 0) return nullptr;
    auto address = reinterpret_cast<std::uintptr_t>(found->first.data());
    if (address % alignof(std::int64_t) != 0) return nullptr;
    return reinterpret_cast<const volatile std::int64_t*>(address);
}

std::optional<std::string_view> PerfCounters::find_text(std::string_view name) const {
    auto found = entry(name, BYTE_TYPE);
    if (!found || found->second == 0) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(found->first.data());
    return std::string_view(text, strnlen(text, found->first.size()));
}

std::optional<std::span<const std::byte>> perf_data_range(std::string_view line, long pid) {
    // "start-end perms offset dev inode   path", with " (deleted)" after a
    // file removed since (a cleaner of /tmp): the mapping is still the JVM's.
    constexpr std::string_view DELETED = " (deleted)";
    // Must go before the name is compared: "4242 (deleted)" is not the pid 4242.
    if (line.ends_with(DELETED)) line.remove_suffix(DELETED.size());
    std::size_t slash = line.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    char pid_text[24];
    auto [pid_end, pid_error] = std::to_chars(pid_text, pid_text + sizeof pid_text, pid);
    if (pid_error != std::errc()) return std::nullopt;
    // The whole file name must match, so pid 42 does not take the file 421.
    if (line.substr(slash + 1) != std::string_view(pid_text, static_cast<std::size_t>(pid_end - pid_text))) {
        return std::nullopt;
    }
    std::size_t parent = line.rfind('/', slash == 0 ? 0 : slash - 1);
    if (parent == std::string_view::npos || !line.substr(parent + 1).starts_with("hsperfdata_")) return std::nullopt;

    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    const char* text = line.data();
    const char* text_end = text + line.size();
    auto first = std::from_chars(text, text_end, start, 16);
    // The addresses are hexadecimal without a prefix, and parsing stops at the dash:
    // "7f0000000000-7f0000008000" is a range of 32768 bytes.
    if (first.ec != std::errc() || first.ptr == text_end || *first.ptr != '-') return std::nullopt;
    auto second = std::from_chars(first.ptr + 1, text_end, end, 16);
    if (second.ec != std::errc() || end <= start) return std::nullopt;
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(start), end - start);
}

Result<std::span<const std::byte>> own_perf_data_mapping() {
    auto maps = read_file("/proc/self/maps");
    if (!maps) return fail(Error::unavailable("/proc/self/maps cannot be read"));
    long pid = getpid();
    std::string_view rest(*maps);
    while (!rest.empty()) {
        std::size_t newline = rest.find('\n');
        // On a last line without a newline the position is npos, and substr then takes all that is
        // left.
        if (auto range = perf_data_range(rest.substr(0, newline), pid)) return *range;
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    return fail(
        Error::unavailable("the JVM shares no performance counters (-XX:-UsePerfData or -XX:+PerfDisableSharedMem)"));
}

}  // namespace oomsentry
