/*
 * Ties the module's error enumerators to one static category object and their texts, so that they
 * convert to standard error codes.
 */
#include "file_io/error.h"

#include <array>

namespace file_io {
namespace {

// The numbers must match the enumerators' values; an unlisted value gets the default text.
constexpr std::array<core::ErrorText, 2> kTexts{{
    {1, "end-of-file encountered"},
    {2, "an unknown i/o error occurred"},
}};

}  // namespace

constexpr ErrorErrorCategory::ErrorErrorCategory() noexcept
    : TableErrorCategory("file_io", kTexts, "unrecognized file_io error") {}

namespace {
constinit core::ImmortalCategory<ErrorErrorCategory> category;
}  // namespace

const std::error_category& errorCategory() noexcept { return category.object; }

std::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), category.object}; }

}  // namespace file_io
