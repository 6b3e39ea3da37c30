#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace oomsentry {

// How the pause after SIGQUIT reads the time and waits; tests step both.
class Pacing {
public:
    virtual ~Pacing() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The steady clock and a real sleep.
Pacing& real_pacing();

// SIGQUIT (through send_quit), then a pause that ends once the JVM's signal
// thread (found in tasks_dir, /proc/self/task) has written the thread dump,
// at most at_most. The thread goes back to its wait only when no signal is
// pending, so a return seen after the agent's SIGQUIT arrived covers its
// dump; but a SIGQUIT of another process's, just before, can bring it back
// before the agent's is delivered. So the end counts only once the thread has
// stayed in its wait for SETTLE: one woken again and again (signals from
// elsewhere keep coming) never ends the pause early. No signal thread to
// watch: the whole at_most.
void quit_until_thread_dump(const std::string& tasks_dir, std::chrono::milliseconds at_most,
                            const std::function<void()>& send_quit, Pacing& pacing);

inline constexpr std::chrono::milliseconds THREAD_DUMP_POLL{10};
inline constexpr std::chrono::milliseconds THREAD_DUMP_SETTLE{50};

}  // namespace oomsentry
