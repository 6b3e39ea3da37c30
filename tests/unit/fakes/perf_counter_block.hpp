/*
 * Builds a counter block in memory, byte by byte, for code that parses one. The constructor writes
 * the prologue, each add call appends one entry and returns the block for chaining, and span()
 * hands out the finished bytes. The total size kept at offset 8 is refreshed after every append.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace oomsentry {

// A counter block as the JVM lays it out: prologue, then entries of a header,
// the name and the data, each entry 8-byte aligned.
class PerfCounterBlock {
public:
    PerfCounterBlock() : bytes_(32) {
        const unsigned char magic[] = {0xca, 0xfe, 0xc0, 0xc0};
        std::memcpy(bytes_.data(), magic, 4);
        bytes_[4] = 1;  // little-endian
        bytes_[5] = 2;  // version 2.0
        // The first entry starts right behind the 32-byte prologue.
        put(24, std::int32_t{32});
        sync();
    }
    // Offsets inside an entry count from its own start. The name begins at 20, and the data at the
    // next multiple of 8 after the name's NUL: a 7-character name ends at 28, so data_at is 32 and
    // the entry is 40 bytes long.
    PerfCounterBlock& add(const std::string& name, char type, std::int64_t value, std::int32_t vector_length = 0) {
        std::size_t at = bytes_.size();
        std::size_t name_at = 20;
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
    // A string counter: a vector of bytes, the text and its NUL.
    PerfCounterBlock& add_text(const std::string& name, const std::string& text) {
        std::size_t at = bytes_.size();
        std::size_t name_at = 20;
        std::size_t data_at = (name_at + name.size() + 1 + 7) / 8 * 8;
        // The length is rounded up too, so that the next entry starts aligned: data at 24 with the
        // text "abc" ends at 28 and gives 32.
        std::size_t length = (data_at + text.size() + 1 + 7) / 8 * 8;
        bytes_.resize(at + length);
        put(at, static_cast<std::int32_t>(length));
        put(at + 4, static_cast<std::int32_t>(name_at));
        put(at + 8, static_cast<std::int32_t>(text.size() + 1));
        bytes_[at + 12] = 'B';
        put(at + 16, static_cast<std::int32_t>(data_at));
        std::memcpy(bytes_.data() + at + name_at, name.c_str(), name.size() + 1);
        std::memcpy(bytes_.data() + at + data_at, text.c_str(), text.size() + 1);
        sync();
        return *this;
    }
    // Overwrites a field after the entries are built; a later add rewrites offset 8.
    void put_int(std::size_t at, std::int32_t value) { put(at, value); }
    std::span<const std::byte> span() {
        // Aligned the way the JVM's mapping is.
        aligned_.assign((bytes_.size() + 7) / 8, 0);
        // The view points into aligned_, so it lasts until the next span() call or the block's
        // end, and later changes to bytes_ don't show in it.
        std::memcpy(aligned_.data(), bytes_.data(), bytes_.size());
        return {reinterpret_cast<const std::byte*>(aligned_.data()), bytes_.size()};
    }
    std::vector<unsigned char> bytes_;

private:
    // Copies in host byte order; at plus the size of T must lie within bytes_.
    template <typename T>
    void put(std::size_t at, T value) {
        std::memcpy(bytes_.data() + at, &value, sizeof value);
    }
    void sync() { put(8, static_cast<std::int32_t>(bytes_.size())); }
    std::vector<std::uint64_t> aligned_;
};

}  // namespace oomsentry
