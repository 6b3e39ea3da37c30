#pragma once

namespace oomsentry {

// An open file descriptor that closes itself: whatever path leaves a scope,
// early returns above all, the descriptor does not leak. -1 holds nothing.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes what it holds, and holds fd from now on. errno is left as it was,
    // so that a caller may still read the reason of the call that failed.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

}  // namespace oomsentry
