#pragma once

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "io/outputs.hpp"

namespace oomsentry::testing {

// Keeps every line written, and the kind of each written as a fact; fails with
// the given errno from the n-th write on. Writes may come from several
// threads, as the real outputs take them.
class RecordingOutput final : public Output {
public:
    Result<> write(std::string_view text) override {
        std::lock_guard lock(mutex_);
        if (fail_from_ >= 0 && static_cast<int>(writes_) >= fail_from_) {
            ++writes_;
            return fail(Error::io("write failed", errno_));
        }
        ++writes_;
        lines.emplace_back(text);
        return {};
    }
    Result<> write_fact(Fact fact, std::string_view text) override {
        {
            std::lock_guard lock(mutex_);
            facts.emplace_back(fact, std::string(text));
        }
        return write(text);
    }
    void fail_from(int nth_write, int errnum = ENOSPC) {
        fail_from_ = nth_write;
        errno_ = errnum;
    }
    std::string text() const {
        std::string all;
        for (const auto& line : lines) all += line;
        return all;
    }

    std::vector<std::string> lines;
    std::vector<std::pair<Fact, std::string>> facts;

private:
    std::mutex mutex_;
    std::size_t writes_ = 0;
    int fail_from_ = -1;
    int errno_ = ENOSPC;
};

// The agent's three outputs all in one, for a test that reads every line in
// the order written.
inline Outputs all_to(Output& out) { return Outputs{out, out, out}; }

}  // namespace oomsentry::testing
