#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace oomsentry {

// A line built in place, for the lines that must go out when no memory can be
// allocated (the event, the count, the kills). Text beyond the capacity is
// dropped.
template <std::size_t Capacity>
class FixedLine {
public:
    FixedLine& operator<<(std::string_view text) {
        std::size_t n = text.size() < Capacity - size_ ? text.size() : Capacity - size_;
        for (std::size_t i = 0; i < n; ++i) data_[size_ + i] = text[i];
        size_ += n;
        return *this;
    }
    FixedLine& operator<<(std::uint64_t number) {
        char digits[20] = {};
        auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
    }
    std::string_view view() const { return {data_, size_}; }

private:
    char data_[Capacity];
    std::size_t size_ = 0;
};

}  // namespace oomsentry
