/*
 * Gives the storage errors their std::error_code category, with the texts taken from one table.
 */
#include "utils/persistent_storage/error.h"

#include <array>

namespace utils::persistent_storage {
namespace {

// An enumerator added to Error needs its text here, and the array size to match.
constexpr std::array<core::ErrorText, 2> kTexts{{
    {static_cast<int>(Error::KeyNotFound), "Key not found"},
    {static_cast<int>(Error::ValueTypeMismatch), "Value type mismatch"},
}};

}  // namespace

constexpr ErrorErrorCategory::ErrorErrorCategory() noexcept
    : TableErrorCategory("Persistent Service", kTexts, "unrecognized persistent storage error") {}

namespace {
// std::error_code compares categories by address, so both functions below hand out this one
// object.
constinit core::ImmortalCategory<ErrorErrorCategory> category;
}  // namespace

const std::error_category& errorCategory() noexcept { return category.object; }

std::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), category.object}; }

}  // namespace utils::persistent_storage
