#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "heap/recorder.hpp"
#include "heap/tagger.hpp"
#include "io/output.hpp"

namespace oomsentry::heap {

// The live objects of one class signature.
struct ObjectStats {
    std::uint64_t instance_count = 0;
    std::int64_t total_bytes = 0;
};

// Per-signature figures of one histogram run, printed as a table with the
// largest total first.
class Stats final {
public:
    // A line of the table that cannot be written is reported once on errors.
    explicit Stats(std::uint64_t max_entries, Output& errors = standard_error());

    // Adds count objects of bytes in total to the entry of signature.
    void add(std::string_view signature, std::uint64_t count, std::int64_t bytes);

    // Writes the table; a failed line ends it and goes to errors, not to the caller.
    void print(Output& out) const;

    std::uint64_t max_entries() const { return max_entries_; }

    struct SignatureHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Entries = std::unordered_map<std::string, ObjectStats, SignatureHash, std::equal_to<>>;
    const Entries& entries() const { return entries_; }

private:
    Entries entries_;
    std::uint64_t max_entries_;
    Output* errors_;
};

// Counts the heap walk's objects per class tag in a tag-indexed array, so a
// call costs one bounds check and two additions; fold() then merges the
// figures into the statistics by signature.
class StatsRecorder final : public Recorder {
public:
    // Holds both references until fold(); the tagger must not issue tags in between.
    StatsRecorder(const Tagger& tagger, Stats& stats);

    void record(std::int64_t class_tag, std::int64_t size) override {
        // One unsigned comparison rejects 0, negative tags and tags never issued.
        auto index = static_cast<std::uint64_t>(class_tag) - 1;
        if (index >= counts_.size()) return;
        Count& count = counts_[index];
        ++count.instances;
        count.bytes += static_cast<std::uint64_t>(size);  // unsigned: wraps instead of overflowing
    }

    // Adds what was recorded to the statistics and starts over.
    void fold();

private:
    struct Count {
        std::uint64_t instances = 0;
        std::uint64_t bytes = 0;
    };
    const Tagger& tagger_;
    Stats& stats_;
    std::vector<Count> counts_;  // counts_[tag - 1]
};

}  // namespace oomsentry::heap
