#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils::string {

// A string that never exceeds its wire field of N bytes: longer text is cut to
// its first N characters. The wire form (N bytes, zero-padded, no terminator
// when full) is written and read by the protocol codecs.
template <std::size_t N>
class FixedSizeString {
public:
    static constexpr std::size_t kSize = N;

    FixedSizeString() = default;
    FixedSizeString(std::string text) : text_(std::move(text)) {
        if (text_.size() > N) text_.resize(N);
    }
    FixedSizeString(const char* text) : FixedSizeString(std::string(text)) {}
    FixedSizeString(std::string_view text) : FixedSizeString(std::string(text)) {}

    // Reads a wire field: stops at the first NUL or at the field's end.
    static FixedSizeString fromField(const char* field) {
        std::size_t n = 0;
        while (n < N && field[n] != '\0') ++n;
        return FixedSizeString(std::string(field, n));
    }

    const std::string& str() const noexcept { return text_; }
    operator const std::string&() const noexcept { return text_; }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }

    friend bool operator==(const FixedSizeString&, const FixedSizeString&) = default;

private:
    std::string text_;
};

}  // namespace utils::string
