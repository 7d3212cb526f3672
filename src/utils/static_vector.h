/*
 * Keeps a count beside raw, aligned storage and constructs an element only when it is added.
 * Additions go through emplace_back and removals through pop_back, so the slots below size_ hold
 * living objects and the rest are bare bytes.
 */
#pragma once

#include <cstddef>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

// A list whose elements live inside the object, up to a fixed capacity.
// Appending beyond the capacity is a programming error and throws
// std::length_error("static_vector").
template <typename T, std::size_t Capacity>
class static_vector {
public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    static_vector() noexcept = default;
    static_vector(std::initializer_list<T> values) {
        for (const auto& v : values) push_back(v);
    }
    // Declaring the copy operations leaves the class without move operations, so moving a list
    // copies its elements.
    static_vector(const static_vector& other) {
        for (const auto& v : other) push_back(v);
    }
    static_vector& operator=(const static_vector& other) {
        if (this != &other) {
            clear();
            for (const auto& v : other) push_back(v);
        }
        return *this;
    }
    ~static_vector() { clear(); }

    static constexpr std::size_t capacity() noexcept { return Capacity; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    bool full() const noexcept { return size_ == Capacity; }

    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    template <typename... Args>
    T& emplace_back(Args&&... args) {
        if (size_ == Capacity) throw std::length_error("static_vector");
        // The count grows only after construction, so if T's constructor throws, the slot is not
        // counted and never destroyed.
        T* slot = ::new (static_cast<void*>(&slots_[size_])) T(std::forward<Args>(args)...);
        ++size_;
        return *slot;
    }
    // Needs at least one element: size_ is unsigned and would wrap below 0.
    void pop_back() noexcept {
        --size_;
        data()[size_].~T();
    }
    void clear() noexcept {
        while (size_) pop_back();
    }
    // Added elements are value-initialised, so an int starts at 0. The capacity check comes first,
    // so a refused size changes nothing.
    void resize(std::size_t n) {
        if (n > Capacity) throw std::length_error("static_vector");
        while (size_ > n) pop_back();
        while (size_ < n) emplace_back();
    }
    // Shifts the later elements down by one and drops the last: erasing b from a, b, c, d gives a,
    // c, d. pos must point at an element, not at end(); the result points at the next element, or
    // equals end().
    iterator erase(iterator pos) {
        for (iterator it = pos; it + 1 != end(); ++it) *it = std::move(*(it + 1));
        pop_back();
        return pos;
    }

    T* data() noexcept { return std::launder(reinterpret_cast<T*>(slots_)); }
    const T* data() const noexcept { return std::launder(reinterpret_cast<const T*>(slots_)); }
    T& operator[](std::size_t i) noexcept { return data()[i]; }
    const T& operator[](std::size_t i) const noexcept { return data()[i]; }
    T& front() noexcept { return data()[0]; }
    T& back() noexcept { return data()[size_ - 1]; }
    const T& front() const noexcept { return data()[0]; }
    const T& back() const noexcept { return data()[size_ - 1]; }
    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size_; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size_; }

private:
    // Has the size and alignment of one T, so the slot array can be read as an array of T.
    struct Slot {
        alignas(T) unsigned char bytes[sizeof(T)];
    };
    Slot slots_[Capacity];
    std::size_t size_ = 0;
};
