#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace velmora::model {

// What a subscription returns; handing it back removes that listener.
using ListenerId = std::uint64_t;

// A list of listeners of one kind. Notifying goes over a copy of the list, so a
// listener may subscribe or unsubscribe while it is called: the others are still
// called, a listener removed meanwhile is skipped, one added meanwhile waits for
// the next notification.
template <typename... Args>
class Listeners {
public:
    using Fn = std::function<void(const Args&...)>;

    void add(ListenerId id, Fn fn) { entries_->push_back({id, std::make_shared<Fn>(std::move(fn))}); }
    bool remove(ListenerId id) {
        auto it = std::find_if(entries_->begin(), entries_->end(), [id](const auto& e) { return e.id == id; });
        if (it == entries_->end()) return false;
        entries_->erase(it);
        return true;
    }
    bool contains(ListenerId id) const {
        return std::any_of(entries_->begin(), entries_->end(), [id](const auto& e) { return e.id == id; });
    }
    bool empty() const { return entries_->empty(); }
    std::size_t size() const { return entries_->size(); }

    void notify(const Args&... args) const {
        // The entries are held through a shared pointer so that a listener that
        // drops this whole list does not pull it from under the loop.
        auto live = entries_;
        auto snapshot = *live;
        for (const auto& e : snapshot) {
            bool stillThere =
                std::any_of(live->begin(), live->end(), [&](const auto& l) { return l.id == e.id; });
            if (stillThere) (*e.fn)(args...);
        }
    }
    // Calls one listener only (a subscription's own first values).
    void notifyOne(ListenerId id, const Args&... args) const {
        for (const auto& e : *entries_) {
            if (e.id == id) {
                auto fn = e.fn;
                (*fn)(args...);
                return;
            }
        }
    }

private:
    struct Entry {
        ListenerId id;
        std::shared_ptr<Fn> fn;
    };
    std::shared_ptr<std::vector<Entry>> entries_ = std::make_shared<std::vector<Entry>>();
};

}  // namespace velmora::model
