/*
 * Condenses a run of faults from one peer into at most two warnings: the first fault at once, then
 * a total when the spell ends. No timer runs, so a spell ends only on a later call that finds more
 * than kQuiet gone since the last fault, on destruction or on being assigned over.
 */
#include "logg/fault_spell.h"

#include <utility>

#include "logg/log.h"

namespace logg {

FaultSpell::FaultSpell(std::string peer, Clock clock)
    : peer_(std::move(peer)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

FaultSpell::~FaultSpell() { end(); }

FaultSpell::FaultSpell(FaultSpell&& other) noexcept
    : peer_(std::move(other.peer_)),
      clock_(std::move(other.clock_)),
      faults_(std::exchange(other.faults_, 0)),
      first_(other.first_),
      last_(other.last_) {}

FaultSpell& FaultSpell::operator=(FaultSpell&& other) noexcept {
    if (this == &other) return *this;
    // Reports the old spell while peer_ still names its peer.
    end();
    peer_ = std::move(other.peer_);
    clock_ = std::move(other.clock_);
    faults_ = std::exchange(other.faults_, 0);
    first_ = other.first_;
    last_ = other.last_;
    return *this;
}

void FaultSpell::fault(std::string_view text) {
    const auto now = clock_();
    // Comes before last_ moves, or the old spell's length would include the quiet gap.
    if (faults_ > 0 && now - last_ > kQuiet) end();
    last_ = now;
    if (faults_++ > 0) return;
    first_ = now;
    logWarning("{}: {}; further faults are counted until it has gone {} s without one", peer_, text, kQuiet.count());
}

void FaultSpell::behaved() {
    if (faults_ > 0 && clock_() - last_ > kQuiet) end();
}

void FaultSpell::end() {
    if (faults_ == 0) return;
    const auto faults = std::exchange(faults_, 0);
    // A lone fault was already logged in full.
    if (faults == 1) return;
    // Faults at 0, 400 and 2050 ms give "3 faults in all over 2.050 s".
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(last_ - first_);
    logWarning("{}: {} faults in all over {}.{:03} s", peer_, faults, lasted.count() / 1000, lasted.count() % 1000);
}

}  // namespace logg
