#pragma once

#include <cstddef>
#include <vector>

namespace velmora::licences {

struct LicenceText {
    const char* packageName;
    const char* text;
    std::size_t size;
};

// The notices compiled into the program, in the order they are registered.
const std::vector<LicenceText>& shippedLicenceTexts();

}  // namespace velmora::licences
