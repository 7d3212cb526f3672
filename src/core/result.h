/*
 * Carries either a value or an error code back from a call, so that a caller tests the outcome
 * before taking the value. The form for void keeps a code and a state byte; the general template
 * keeps a variant of value and code. Values, codes and error enumerators convert implicitly, so a
 * function can return them directly, and a failed result can be returned from a function without a
 * value. Both forms report the same canonical code on success.
 */
#pragma once

#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

// Thrown when the value of a result that holds an error is taken. The only
// exception type of the system's own: every other failure travels as a code.
class BadResultAccess : public std::logic_error {
public:
    BadResultAccess() : std::logic_error("bad result access") {}
};

// The canonical success code: value 0 in the system category.
inline std::error_code successCode() noexcept { return std::error_code(0, std::system_category()); }

inline std::error_code makeError(std::errc e) noexcept { return std::make_error_code(e); }

// The default argument makes Result<> the form without a value. It is given on this first
// declaration because the definition below may not repeat it.
template <typename T = void>
class [[nodiscard]] Result;

// A result without a value: success, or an error code.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() noexcept = default;
    // A code of value 0 in any category counts as success, and error() then answers with the
    // canonical code instead of the one passed in.
    Result(std::error_code ec) noexcept : error_(ec), state_(ec ? 1 : 0) {}
    Result(std::errc e) noexcept : Result(std::make_error_code(e)) {}
    template <typename E, typename = std::enable_if_t<std::is_error_code_enum_v<E>>>
    Result(E e) noexcept : Result(std::error_code(e)) {}

    // Passes up the error of a callee whose value type differs; a value is not carried.
    template <typename U, typename = std::enable_if_t<!std::is_void_v<U>>>
    Result(const Result<U>& other) noexcept : Result(other.hasValue() ? std::error_code() : other.error()) {}

    bool hasValue() const noexcept { return state_ == 0; }
    explicit operator bool() const noexcept { return hasValue(); }
    std::error_code error() const noexcept { return state_ == 0 ? successCode() : error_; }

private:
    std::error_code error_{};
    unsigned char state_ = 0;
};

template <typename T>
class [[nodiscard]] Result {
    static_assert(!std::is_reference_v<T>, "Result holds values");

public:
    Result(const T& value) : storage_(std::in_place_index<0>, value) {}
    Result(T&& value) : storage_(std::in_place_index<0>, std::move(value)) {}
    // The exclusions leave codes, error enumerators and Result<void> to other constructors.
    // Without them a Result<bool> could be built from a Result<void> through its explicit
    // conversion to bool, turning a failure into the value false.
    template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                      !std::is_same_v<std::decay_t<U>, T> &&
                                                      !std::is_same_v<std::decay_t<U>, std::error_code> &&
                                                      !std::is_same_v<std::decay_t<U>, std::errc> &&
                                                      !std::is_error_code_enum_v<std::decay_t<U>> &&
                                                      !std::is_same_v<std::decay_t<U>, Result<void>>>>
    Result(U&& value) : storage_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    // The code is stored as given: unlike in Result<void>, even a code of value 0 leaves this
    // result without a value.
    Result(std::error_code ec) : storage_(std::in_place_index<1>, ec) {}
    Result(std::errc e) : Result(std::make_error_code(e)) {}
    template <typename E, typename = std::enable_if_t<std::is_error_code_enum_v<E>>>
    Result(E e) : Result(std::error_code(e)) {}

    bool hasValue() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return hasValue(); }
    std::error_code error() const noexcept {
        return hasValue() ? successCode() : std::get<1>(storage_);
    }

    T& value() & {
        if (!hasValue()) throw BadResultAccess();
        return std::get<0>(storage_);
    }
    const T& value() const& {
        if (!hasValue()) throw BadResultAccess();
        return std::get<0>(storage_);
    }
    // Nothing is moved here; the caller moves when it constructs from the reference. The result
    // then still reports a value, in its moved-from state.
    T&& value() && {
        if (!hasValue()) throw BadResultAccess();
        return std::get<0>(std::move(storage_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    // Goes through value(), as the dereference operators do, so access to a failed result throws
    // instead of being undefined.
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    // Index 0 is the value and index 1 the code; the constructors and hasValue() rely on this
    // order.
    std::variant<T, std::error_code> storage_;
};

}  // namespace core
