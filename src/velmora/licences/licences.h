#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmora::licences {

struct LicenceEntry {
    std::string packageName;
    std::string text;  // paragraphs separated by empty lines
};

// The application-wide list of licences that the About dialog's licence page
// reads. Each collector delivers its entries when the page asks for them.
class LicenceRegistry {
public:
    using Collector = std::function<std::vector<LicenceEntry>()>;

    static void addLicence(Collector collector);
    static std::vector<LicenceEntry> collect();
    static std::size_t collectorCount();
};

// Registers one collector per shipped notice; only the first call registers
// anything, so the list holds every entry once however often the UI is built.
void initLicences();

}  // namespace velmora::licences
