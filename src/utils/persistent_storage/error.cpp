#include "utils/persistent_storage/error.h"

#include <array>

namespace utils::persistent_storage {
namespace {

constexpr std::array<core::ErrorText, 2> kTexts{{
    {static_cast<int>(Error::KeyNotFound), "Key not found"},
    {static_cast<int>(Error::ValueTypeMismatch), "Value type mismatch"},
}};

}  // namespace

constexpr ErrorErrorCategory::ErrorErrorCategory() noexcept
    : TableErrorCategory("Persistent Service", kTexts, "unrecognized persistent storage error") {}

namespace {
constinit const ErrorErrorCategory category;
}  // namespace

const ErrorErrorCategory& errorCategory() noexcept { return category; }

std::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), category}; }

}  // namespace utils::persistent_storage
