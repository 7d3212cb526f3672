#pragma once

#include <utility>

// The C library's close(), declared by hand so that neutral code holding a
// descriptor does not pull the OS headers in with this one. The declaration is
// the one the C library itself makes.
extern "C" int close(int fd);

namespace core {

// The one owner of a file descriptor: closes it when destroyed or replaced.
// Moving hands the descriptor on; -1 means none.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        // close() releases the descriptor even when it reports an error, so
        // there is nothing to retry.
        if (old >= 0) ::close(old);
    }

private:
    int fd_ = -1;
};

}  // namespace core
