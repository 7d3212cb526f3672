/*
 * Gives the pipe's Error values a std::error_category, so that they travel as std::error_code and
 * read as the texts of one table. Conversion and toString both go through the same category
 * object.
 */
#include "utils/pipe/error.h"

#include <array>

#include "core/error_category.h"

namespace utils::pipe {
namespace {

// Looked up by the number in each row, so a new Error needs a row with its own value here.
constexpr std::array<core::ErrorText, 9> kTexts{{
    {1, "Interrupted"},
    {2, "Timeout"},
    {3, "Invalid Operation"},
    {4, "Invalid State"},
    {5, "Address not found"},
    {6, "Disconnected"},
    {7, "Overflow on read"},
    {8, "Overflow on write"},
    {9, "Not Open"},
}};

class ErrorErrorCategory final : public core::TableErrorCategory {
public:
    constexpr ErrorErrorCategory() noexcept : TableErrorCategory("Pipe", kTexts, "Unrecognized pipe error") {}
};

constinit core::ImmortalCategory<ErrorErrorCategory> storage;
const ErrorErrorCategory& category = storage.object;

}  // namespace

const std::error_category& errorErrorCategory() noexcept { return category; }

std::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), category}; }

const char* toString(Error e) noexcept { return category.text(static_cast<int>(e)); }

}  // namespace utils::pipe
