#pragma once

#include <span>
#include <string>
#include <system_error>

namespace core {

struct ErrorText {
    int value;
    const char* text;
};

// An error category with a fixed table of numbered messages and a default text
// for any value outside the table. Each error enumeration derives its own
// category class from this and keeps exactly one object of it.
class TableErrorCategory : public std::error_category {
public:
    constexpr TableErrorCategory(const char* name, std::span<const ErrorText> table, const char* otherText) noexcept
        : name_(name), table_(table), other_(otherText) {}

    const char* name() const noexcept override { return name_; }
    std::string message(int value) const override { return text(value); }

    // The table text without allocating.
    const char* text(int value) const noexcept {
        for (const auto& entry : table_) {
            if (entry.value == value) return entry.text;
        }
        return other_;
    }

private:
    const char* name_;
    std::span<const ErrorText> table_;
    const char* other_;
};

// Storage for a category's one object: constant-initialised before any code
// runs and never destroyed, so codes stay printable while other static objects
// are torn down (a handler logging from its destructor at exit, for one).
// Declare it constinit at namespace scope and hand out `object`.
template <typename Category>
union ImmortalCategory {
    constexpr ImmortalCategory() noexcept : object() {}
    ~ImmortalCategory() {}
    ImmortalCategory(const ImmortalCategory&) = delete;
    ImmortalCategory& operator=(const ImmortalCategory&) = delete;

    Category object;
};

}  // namespace core
