#pragma once

#include <atomic>
#include <cstddef>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

// A fixed ring of N slots stored inside the object, holding at most N - 1
// elements. One pushing thread and one popping thread may share a queue without
// a lock: head and tail move only after the slot has been written or emptied.
template <typename T, std::size_t N>
class circular_queue {
    static_assert(N >= 2, "a ring needs at least two slots");

public:
    circular_queue() noexcept = default;
    circular_queue(const circular_queue&) = delete;
    circular_queue& operator=(const circular_queue&) = delete;
    ~circular_queue() { clear(); }

    static constexpr std::size_t capacity() noexcept { return N - 1; }

    bool empty() const noexcept { return head_.load() == tail_.load(); }
    bool full() const noexcept { return next(tail_.load()) == head_.load(); }
    std::size_t size() const noexcept { return (tail_.load() + N - head_.load()) % N; }

    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        const std::size_t tail = tail_.load();
        if (next(tail) == head_.load()) throw std::length_error("circular_queue");
        T* slot = ::new (static_cast<void*>(&slots_[tail])) T(std::forward<Args>(args)...);
        tail_.exchange(next(tail));
        return *slot;
    }

    void pop_front() {
        const std::size_t head = head_.load();
        if (head == tail_.load()) throw std::length_error("circular_queue");
        at(head).~T();
        head_.exchange(next(head));
    }

    T& front() noexcept { return at(head_.load()); }
    const T& front() const noexcept { return at(head_.load()); }
    T& back() noexcept { return at(prev(tail_.load())); }
    const T& back() const noexcept { return at(prev(tail_.load())); }

    // The i-th element counted from the oldest.
    T& operator[](std::size_t i) noexcept { return at((head_.load() + i) % N); }
    const T& operator[](std::size_t i) const noexcept { return at((head_.load() + i) % N); }

    void clear() {
        while (!empty()) pop_front();
    }

    template <typename Q, typename V>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::remove_const_t<V>;
        using difference_type = std::ptrdiff_t;
        using pointer = V*;
        using reference = V&;

        Iterator() = default;
        Iterator(Q* queue, std::size_t slot) : queue_(queue), slot_(slot) {}
        reference operator*() const { return queue_->at(slot_); }
        pointer operator->() const { return &queue_->at(slot_); }
        Iterator& operator++() {
            slot_ = next(slot_);
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iterator& other) const { return slot_ == other.slot_; }

    private:
        Q* queue_ = nullptr;
        std::size_t slot_ = 0;
    };
    using iterator = Iterator<circular_queue, T>;
    using const_iterator = Iterator<const circular_queue, const T>;

    iterator begin() noexcept { return iterator(this, head_.load()); }
    iterator end() noexcept { return iterator(this, tail_.load()); }
    const_iterator begin() const noexcept { return const_iterator(this, head_.load()); }
    const_iterator end() const noexcept { return const_iterator(this, tail_.load()); }

private:
    static constexpr std::size_t next(std::size_t slot) noexcept { return slot + 1 == N ? 0 : slot + 1; }
    static constexpr std::size_t prev(std::size_t slot) noexcept { return slot == 0 ? N - 1 : slot - 1; }
    T& at(std::size_t slot) noexcept { return *std::launder(reinterpret_cast<T*>(&slots_[slot])); }
    const T& at(std::size_t slot) const noexcept { return *std::launder(reinterpret_cast<const T*>(&slots_[slot])); }

    struct Slot {
        alignas(T) unsigned char bytes[sizeof(T)];
    };

    // Slot indices rather than pointers: the same meaning, and the queue stays
    // trivially relocatable for its owners.
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
    Slot slots_[N];
};
