#pragma once

#include <atomic>
#include <cstddef>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

// A fixed ring of N slots stored inside the object, holding up to N elements.
// One pushing thread and one popping thread may share a queue without a lock:
// head and tail move only after the slot has been written or emptied.
template <typename T, std::size_t N>
class circular_queue {
    static_assert(N >= 1, "a ring needs at least one slot");
    static_assert(sizeof(std::size_t) >= 8, "the running counts must not wrap");

public:
    circular_queue() noexcept = default;
    circular_queue(const circular_queue&) = delete;
    circular_queue& operator=(const circular_queue&) = delete;
    ~circular_queue() { clear(); }

    static constexpr std::size_t capacity() noexcept { return N; }

    bool empty() const noexcept { return head_.load() == tail_.load(); }
    bool full() const noexcept { return size() == N; }
    // Head first: tail can only have moved on since, so the difference never
    // goes below zero whichever thread asks.
    std::size_t size() const noexcept {
        const std::size_t head = head_.load();
        return tail_.load() - head;
    }

    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        const std::size_t tail = tail_.load();
        if (tail - head_.load() == N) throw std::length_error("circular_queue");
        T* slot = ::new (static_cast<void*>(&slots_[tail % N])) T(std::forward<Args>(args)...);
        tail_.exchange(tail + 1);
        return *slot;
    }

    void pop_front() {
        const std::size_t head = head_.load();
        if (head == tail_.load()) throw std::length_error("circular_queue");
        at(head).~T();
        head_.exchange(head + 1);
    }

    T& front() noexcept { return at(head_.load()); }
    const T& front() const noexcept { return at(head_.load()); }
    T& back() noexcept { return at(tail_.load() - 1); }
    const T& back() const noexcept { return at(tail_.load() - 1); }

    // The i-th element counted from the oldest.
    T& operator[](std::size_t i) noexcept { return at(head_.load() + i); }
    const T& operator[](std::size_t i) const noexcept { return at(head_.load() + i); }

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
        Iterator(Q* queue, std::size_t position) : queue_(queue), position_(position) {}
        reference operator*() const { return queue_->at(position_); }
        pointer operator->() const { return &queue_->at(position_); }
        Iterator& operator++() {
            ++position_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iterator& other) const { return position_ == other.position_; }

    private:
        Q* queue_ = nullptr;
        std::size_t position_ = 0;
    };
    using iterator = Iterator<circular_queue, T>;
    using const_iterator = Iterator<const circular_queue, const T>;

    iterator begin() noexcept { return iterator(this, head_.load()); }
    iterator end() noexcept { return iterator(this, tail_.load()); }
    const_iterator begin() const noexcept { return const_iterator(this, head_.load()); }
    const_iterator end() const noexcept { return const_iterator(this, tail_.load()); }

private:
    // Positions count every push and pop; the slot is the position modulo N.
    T& at(std::size_t position) noexcept { return *std::launder(reinterpret_cast<T*>(&slots_[position % N])); }
    const T& at(std::size_t position) const noexcept {
        return *std::launder(reinterpret_cast<const T*>(&slots_[position % N]));
    }

    struct Slot {
        alignas(T) unsigned char bytes[sizeof(T)];
    };

    // Running counts of pushes and pops rather than slot indices: full and
    // empty differ without a spare slot (tail - head is the size, and a 64-bit
    // count does not wrap), and the queue stays trivially relocatable.
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
    Slot slots_[N];
};
