/*
 * Exercises the result type and the table-driven error category together. A small sample enum gets
 * its own category, so the tests have an error that is neither generic nor system. Two helper
 * functions produce and pass on failures the way production code would, and the tests check the
 * codes that arrive, the exception on wrong access, move-only values and the category's texts.
 */
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/error_category.h"
#include "core/result.h"

namespace sample {

enum class Error { First = 1, Second = 2 };

constexpr std::array<core::ErrorText, 2> kTexts{{{1, "first"}, {2, "second"}}};

class ErrorErrorCategory final : public core::TableErrorCategory {
public:
    constexpr ErrorErrorCategory() noexcept : TableErrorCategory("sample", kTexts, "unrecognized sample error") {}
};

// Constant initialization is enforced by constinit, so the category exists before any dynamic
// initializer could use an error of this kind.
constinit core::ImmortalCategory<ErrorErrorCategory> category;

// Found by argument-dependent lookup when an Error converts to std::error_code, which is why it
// sits in the enum's namespace.
std::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), category.object}; }

}  // namespace sample

// Switches on the implicit conversion to std::error_code and Result's constructors for
// enumerators. It must come before the first use of either with this enum.
template <>
struct std::is_error_code_enum<sample::Error> : std::true_type {};

namespace {

core::Result<int> half(int n) {
    if (n % 2) return std::errc::invalid_argument;
    return n / 2;
}

// Passes up a callee's error whatever the callee's value type.
core::Result<> halfIsEven(int n) {
    const auto h = half(n);
    // Returns a Result<int> as a Result<>; the converting constructor keeps the error and drops
    // the value type.
    if (!h) return h;
    if (*h % 2) return sample::Error::Second;
    return {};
}

TEST(Result, SuccessCarriesTheCanonicalSuccessCode) {
    const core::Result<int> value = 4;
    ASSERT_TRUE(value.hasValue());
    EXPECT_EQ(value.error().value(), 0);
    // Categories are compared by address, since a category's identity is its object.
    EXPECT_EQ(&value.error().category(), &std::system_category());
    EXPECT_FALSE(value.error());
    const core::Result<> none;
    EXPECT_TRUE(none);
    EXPECT_EQ(none.error(), core::successCode());
}

TEST(Result, ErrorsPassUpUnchangedThroughAResultWithoutValue) {
    struct Case {
        int input;
        std::error_code error;
    };
    // Halving 4 gives the even 2, a success; 3 fails inside half(); 6 gives the odd 3, which
    // halfIsEven() itself rejects with the sample error.
    const Case cases[] = {
        {4, {}},
        {3, std::make_error_code(std::errc::invalid_argument)},
        {6, sample::Error::Second},
    };
    for (const auto& c : cases) {
        const core::Result<> r = halfIsEven(c.input);
        EXPECT_EQ(r.hasValue(), !c.error) << c.input;
        if (c.error) {
            EXPECT_EQ(r.error().value(), c.error.value());
            EXPECT_EQ(&r.error().category(), &c.error.category());
        }
    }
}

TEST(Result, TakingTheValueOfAnErrorThrowsBadResultAccess) {
    core::Result<std::string> failed = std::errc::timed_out;
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::make_error_code(std::errc::timed_out));
    // Catches the standard base class, then checks the dynamic type, so both ways of catching the
    // exception are covered.
    const auto expectThrows = [](auto&& access) {
        try {
            access();
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_NE(dynamic_cast<const core::BadResultAccess*>(&e), nullptr);
            EXPECT_STREQ(e.what(), "bad result access");
        }
    };
    // The four calls cover the mutable, const and rvalue overloads of value() and the arrow
    // operator. None moves the string out, because each throws before giving access.
    expectThrows([&] { (void)failed.value(); });
    expectThrows([&] { (void)std::as_const(failed).value(); });
    expectThrows([&] { (void)std::move(failed).value(); });
    expectThrows([&] { (void)failed->size(); });
    const core::BadResultAccess copy = core::BadResultAccess();
    EXPECT_STREQ(copy.what(), "bad result access");
}

TEST(Result, HoldsMoveOnlyValues) {
    core::Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
    ASSERT_TRUE(r);
    // The rvalue overload is needed here: a unique_ptr cannot be copied out of the lvalue one.
    const std::unique_ptr<int> taken = std::move(r).value();
    EXPECT_EQ(*taken, 7);
}

TEST(TableErrorCategory, NamesTextsAndDefaults) {
    const std::error_code first = sample::Error::First;
    EXPECT_STREQ(first.category().name(), "sample");
    // Beside the two known values, 0, 3 and -1 lie just outside the table or below zero and must
    // get the default text.
    const std::pair<int, const char*> cases[] = {
        {1, "first"}, {2, "second"}, {0, "unrecognized sample error"}, {3, "unrecognized sample error"},
        {-1, "unrecognized sample error"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(first.category().message(value), text) << value;

    // Same value, different categories: different errors.
    EXPECT_NE(first, std::error_code(1, std::generic_category()));
    EXPECT_NE(first, std::error_code(1, std::system_category()));
    EXPECT_EQ(first, std::error_code(1, sample::category.object));
}

}  // namespace
