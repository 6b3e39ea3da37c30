#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/kill_sequence.hpp"

namespace oomsentry::testing {

// Records what the kill sequence does to the process instead of doing it; the
// pauses take no time and every call returns.
class FakeProcess final : public ProcessControl {
public:
    void send_signal(int signal) override { record("signal " + std::to_string(signal)); }
    void pause(std::chrono::seconds duration) override { record("pause " + std::to_string(duration.count())); }
    void quit_until_thread_dump(std::chrono::seconds at_most) override {
        record("signal 3 until the thread dump, at most " + std::to_string(at_most.count()));
    }
    void exit_now(int status) override { record("exit " + std::to_string(status)); }
    void wait_for_end() override { record("wait for end"); }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

    // Waits until call has been recorded; false when it was not within the timeout.
    bool wait_for(const std::string& call, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& c : calls_)
                if (c == call) return true;
            return false;
        });
    }

private:
    void record(std::string call) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// The calls of one whole kill sequence.
inline const std::vector<std::string> one_kill_sequence = {"signal 3", "pause 5", "signal 9", "pause 5", "exit 137"};

}  // namespace oomsentry::testing
