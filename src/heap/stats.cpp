/*
 * Turns the per-tag counts of a heap walk into a table of classes by size. The recorder is sized
 * from the tagger, fold() resolves each used tag to its signature, and add() merges the sums by
 * that name; print() then sorts, cuts and writes them. Folding must come before printing, since
 * the table is built from the merged entries alone.
 */
#include "heap/stats.hpp"

#include <algorithm>
#include <utility>

namespace oomsentry::heap {

namespace {

constexpr std::string_view NAME_HEADER = "Class Name";
constexpr std::size_t COUNT_WIDTH = 14;  // "Instance Count"
constexpr std::size_t BYTES_WIDTH = 11;  // "Total Bytes"

using Entry = Stats::Entries::value_type;

void append_left_aligned(std::string& line, std::string_view field, std::size_t width) {
    line += field;
    // A longer field goes out whole; the test also keeps the unsigned subtraction from wrapping.
    // "Class Name" at width 12 gets two spaces.
    if (field.size() < width) line.append(width - field.size(), ' ');
}

std::string header_line(std::size_t name_width) {
    std::string line = "| Instance Count | Total Bytes | ";
    append_left_aligned(line, NAME_HEADER, name_width);
    line += " |\n";
    return line;
}

std::string row_line(const Entry& entry, std::size_t name_width) {
    std::string line = "| ";
    append_left_aligned(line, std::to_string(entry.second.instance_count), COUNT_WIDTH);
    line += " | ";
    append_left_aligned(line, std::to_string(entry.second.total_bytes), BYTES_WIDTH);
    line += " | ";
    append_left_aligned(line, entry.first, name_width);
    line += " |\n";
    return line;
}

}  // namespace

Stats::Stats(std::uint64_t max_entries, Output& errors) : max_entries_(max_entries), errors_(&errors) {}

void Stats::add(std::string_view signature, std::uint64_t count, std::int64_t bytes) {
    auto found = entries_.find(signature);
    // Builds a string only for a signature not seen before; tags that share a signature end up in
    // one entry.
    if (found == entries_.end()) found = entries_.emplace(std::string(signature), ObjectStats{}).first;
    found->second.instance_count += count;
    found->second.total_bytes =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(found->second.total_bytes) + static_cast<std::uint64_t>(bytes));
}

void Stats::print(Output& out) const {
    std::vector<const Entry*> rows;
    rows.reserve(entries_.size());
    for (const Entry& entry : entries_) rows.push_back(&entry);
    // Equal totals keep the map's iteration order, which is unspecified.
    std::stable_sort(rows.begin(), rows.end(), [](const Entry* a, const Entry* b) {
        return a->second.total_bytes > b->second.total_bytes;
    });
    // A limit of 0 leaves the header alone. The cast loses nothing, as the limit is below
    // rows.size() here.
    if (rows.size() > max_entries_) rows.resize(static_cast<std::size_t>(max_entries_));

    // Measured after the cut, so a long name that is not shown does not widen the table.
    std::size_t name_width = NAME_HEADER.size();
    for (const Entry* row : rows) name_width = std::max(name_width, row->first.size());

    auto emit = [&](Fact fact, const std::string& line) {
        auto written = out.write_fact(fact, line);
        if (!written) (void)errors_->write(to_string(written.error()) + "\n");
        return written.has_value();
    };
    // After a line feed of its own: an application's half-written line on
    // the same output would otherwise take the header in, and a reader
    // looking for the table at a line's start would miss it.
    // Appended, not "\n" + header: GCC 12 at -O3 takes that insertion at the
    // front for an overlapping copy (-Wrestrict).
    std::string header = "\n";
    header += header_line(name_width);
    if (!emit(Fact::histogram_header, header)) return;
    for (const Entry* row : rows) {
        if (!emit(Fact::histogram_row, row_line(*row, name_width))) return;
    }
}

// The array's size is fixed here: record() ignores objects whose tag was issued later.
StatsRecorder::StatsRecorder(const Tagger& tagger, Stats& stats)
    : tagger_(tagger), stats_(stats), counts_(static_cast<std::size_t>(tagger.last_tag())) {}

void StatsRecorder::fold() {
    for (std::size_t index = 0; index < counts_.size(); ++index) {
        Count& count = counts_[index];
        if (count.instances == 0) continue;
        // Slot 0 holds tag 1, hence the + 1.
        if (const std::string* signature = tagger_.find(static_cast<std::int64_t>(index) + 1)) {
            stats_.add(*signature, count.instances, static_cast<std::int64_t>(count.bytes));
        }
        // Cleared so that a second fold() does not add the same objects again.
        count = Count{};
    }
}

}  // namespace oomsentry::heap
