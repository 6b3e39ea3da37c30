#include "heap/tagger.hpp"

namespace oomsentry::heap {

std::int64_t Tagger::class_tag(std::string_view signature) {
    signatures_.emplace_back(signature);
    return last_tag();
}

const std::string* Tagger::find(std::int64_t tag) const {
    // One unsigned comparison rejects 0, negative tags and tags never issued.
    auto index = static_cast<std::uint64_t>(tag) - 1;
    return index < signatures_.size() ? &signatures_[index] : nullptr;
}

}  // namespace oomsentry::heap
