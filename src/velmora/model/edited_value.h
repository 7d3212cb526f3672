#pragma once

#include <cstdint>
#include <functional>
#include <system_error>
#include <utility>

#include <QObject>

#include "core/result.h"
#include "velmora/channel/future.h"

namespace velmora::model {

// A value the user edits and the service stores. What it shows is the user's
// latest edit while that edit's write is out, and what the service holds once
// it has come back: a write that failed leaves the value the service kept, and
// is handed to the caller to tell the user. Writes come back in the order they
// were sent (the client library takes one request at a time), so the latest
// edit's answer is the last.
template <typename T>
class EditedValue {
public:
    explicit EditedValue(T initial = T{}) : shown_(initial), stored_(std::move(initial)) {}

    const T& shown() const { return shown_; }
    const T& stored() const { return stored_; }

    // What the service holds, as read or announced. It shows unless the user's
    // edit is still on its way, whose answer then decides.
    void setStored(T value) {
        stored_ = value;
        if (latest_ == settled_) shown_ = std::move(value);
    }

    // The user's edit, shown at once and written with write(value). Once its
    // write has come back (while guard lives), settled runs with the write's
    // result; what shows may have changed by then.
    template <typename Write>
    void edit(T value, Write write, QObject* guard, std::function<void(const core::Result<void>&)> settled) {
        shown_ = value;
        const std::uint64_t mine = ++latest_;
        write(value).then(guard, [this, value, mine, settled = std::move(settled)](core::Result<void> r) {
            settled_ = mine;
            if (r) stored_ = value;
            if (mine == latest_) shown_ = stored_;
            settled(r);
        });
    }

private:
    T shown_;
    T stored_;
    std::uint64_t latest_ = 0;   // the newest edit
    std::uint64_t settled_ = 0;  // the newest edit whose write has come back
};

}  // namespace velmora::model
