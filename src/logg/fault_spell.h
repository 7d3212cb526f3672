#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// A peer's fault that may come again and again for as long as the peer
// misbehaves (a client that gives back what it never got, say), logged once
// per spell rather than once per fault: the spell's first fault as a warning
// with its text, the rest counted, and the count once the spell is over.
namespace logg {

class FaultSpell {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // A spell is over once the peer has gone this long without a fault.
    static constexpr std::chrono::seconds kQuiet{10};

    // peer names whose faults these are in the lines: "Wand-state stream of client 4".
    explicit FaultSpell(std::string peer, Clock clock = {});
    // Ends the spell still open.
    ~FaultSpell();
    FaultSpell(FaultSpell&& other) noexcept;
    FaultSpell& operator=(FaultSpell&& other) noexcept;
    FaultSpell(const FaultSpell&) = delete;
    FaultSpell& operator=(const FaultSpell&) = delete;

    // One fault; logged when it begins a spell. A fault more than kQuiet after
    // the last ends that spell first.
    void fault(std::string_view text);
    // The peer did right: ends a spell whose last fault is kQuiet old.
    void behaved();
    // Faults of the spell open; 0 when none is.
    std::uint64_t faults() const noexcept { return faults_; }

private:
    void end();

    std::string peer_;
    Clock clock_;
    std::uint64_t faults_ = 0;
    std::chrono::steady_clock::time_point first_{};
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace logg
