/*
 * Keeps a process-wide list of collectors and builds the licence entries from it anew at each
 * collect(), in the order of registration.
 */
#include "velmora/licences/licences.h"

#include "velmora/licences/licence_texts.h"

namespace velmora::licences {
namespace {

// Built on first use, so a collector may be added even while other static objects are being
// initialised.
std::vector<LicenceRegistry::Collector>& collectors() {
    static std::vector<LicenceRegistry::Collector> list;
    return list;
}

}  // namespace

void LicenceRegistry::addLicence(Collector collector) { collectors().push_back(std::move(collector)); }

std::vector<LicenceEntry> LicenceRegistry::collect() {
    std::vector<LicenceEntry> out;
    for (const auto& c : collectors()) {
        auto entries = c();
        out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
    return out;
}

std::size_t LicenceRegistry::collectorCount() { return collectors().size(); }

void initLicences() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    for (const auto& t : shippedLicenceTexts()) {
        // Refers to the table's element itself, so the table must outlive the registry; the text
        // is copied only when the collector runs.
        LicenceRegistry::addLicence([&t] {
            return std::vector<LicenceEntry>{{t.packageName, std::string(t.text, t.size)}};
        });
    }
}

}  // namespace velmora::licences
