#include "agent/thread_dump_pause.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>

#include "agent/signal_thread.hpp"

namespace oomsentry {

namespace {

class RealPacing final : public Pacing {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Pacing& real_pacing() {
    static auto* const pacing = new RealPacing;
    return *pacing;
}

void quit_until_thread_dump(const std::string& tasks_dir, std::chrono::milliseconds at_most,
                            const std::function<void()>& send_quit, Pacing& pacing) {
    const auto end = pacing.now() + at_most;
    // Before the signal: once it is out the thread may already have left its wait.
    auto wait = SignalThreadWait::find(tasks_dir);
    send_quit();
    if (!wait) {
        pacing.sleep_for(at_most);
        return;
    }
    // The sleeps the thread had when it was last seen back (0: not back; a
    // return counts at least one), and since when.
    std::uint64_t back = 0;
    auto back_since = end;
    for (auto now = pacing.now(); now < end; now = pacing.now()) {
        auto sleeps = wait->returned() ? wait->in_wait() : std::nullopt;
        if (!sleeps) {
            back = 0;
        } else if (*sleeps != back) {
            back = *sleeps;
            back_since = now;
        } else if (now - back_since >= THREAD_DUMP_SETTLE) {
            return;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        pacing.sleep_for(std::max(std::chrono::milliseconds(1), std::min(THREAD_DUMP_POLL, left)));
    }
}

}  // namespace oomsentry
