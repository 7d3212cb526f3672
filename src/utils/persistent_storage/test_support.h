#pragma once

// Test equipment shared by the settings store's tests.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logg/log.h"

namespace utils::persistent_storage::test {

// Keeps every log line; the writeback thread logs while the test reads.
class LogCapture final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char* message, std::size_t) override {
        std::lock_guard guard(mutex_);
        lines_.emplace_back(message);
    }

    std::size_t count(std::string_view text) const {
        std::lock_guard guard(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    bool contains(std::string_view text) const { return count(text) > 0; }
    std::size_t size() const {
        std::lock_guard guard(mutex_);
        return lines_.size();
    }
    std::vector<std::string> lines() const {
        std::lock_guard guard(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installs a capture for the lifetime of the object. Create it before any
// store and let it go after the last one: logging reads the handler unlocked.
class ScopedLogCapture {
public:
    ScopedLogCapture() : capture_(std::make_shared<LogCapture>()) { logg::setLogger(capture_); }
    ~ScopedLogCapture() { logg::setLogger(nullptr); }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    LogCapture* operator->() const { return capture_.get(); }

private:
    std::shared_ptr<LogCapture> capture_;
};

class TempDir {
public:
    TempDir() {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() /
                ("quorvane-settings-" + std::to_string(seed()) + "-" + std::to_string(seed()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Polls until the condition holds; the limit only bounds a failing test.
template <typename Predicate>
bool eventually(Predicate condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace utils::persistent_storage::test
