#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oomsentry::heap {

// Issues class tags and maps them back to class signatures.
class Tag {
public:
    virtual ~Tag() = default;
    virtual std::int64_t class_tag(std::string_view signature) = 0;
};

// Tags are dense from 1, so the signatures live in a tag-indexed array:
// the heap walk looks them up in constant time without hashing.
class Tagger final : public Tag {
public:
    std::int64_t class_tag(std::string_view signature) override;

    std::int64_t last_tag() const { return static_cast<std::int64_t>(signatures_.size()); }
    // The signature of an issued tag, or null; no copy.
    const std::string* find(std::int64_t tag) const;

private:
    std::vector<std::string> signatures_;  // signatures_[tag - 1]
};

}  // namespace oomsentry::heap
