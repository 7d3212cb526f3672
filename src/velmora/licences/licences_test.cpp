/*
 * Checks that the shipped notices are registered once each, in a fixed order and with their full
 * text.
 */
#include "velmora/licences/licences.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::licences {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Licences, EveryLinkedLibraryIsRegisteredOnceWithItsWholeNoticeHoweverOftenTheUiIsBuilt) {
    // Without the guard in initLicences, three calls would leave 36 collectors instead of 12.
    for (int build = 0; build < 3; ++build) initLicences();
    auto entries = LicenceRegistry::collect();
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.packageName);
    // ElementsAre compares the order too, so a new notice needs its name here at its place in the
    // table, and a phrase in terms below.
    EXPECT_THAT(names, ElementsAre("Eigen", "CLI11", "{fmt}", "FlatBuffers", "libusb", "Qt Base", "Qt Declarative",
                                   "minizip", "zlib", "GNU C++ Library", "GNU C Library", "DejaVu Fonts"));
    EXPECT_EQ(LicenceRegistry::collectorCount(), 12u);
    // The texts are the packages' own notices, whole: the terms, not only
    // their headers.
    const std::map<std::string, std::string> terms = {
        {"Eigen", "Mozilla Public License"},
        {"CLI11", "Henry Schreiner"},
        {"{fmt}", "Victor Zverovich"},
        {"FlatBuffers", "Apache License"},
        {"libusb", "GNU Lesser General Public"},
        {"Qt Base", "GNU Lesser General Public License version 3"},
        {"Qt Declarative", "GNU Lesser General Public"},
        {"minizip", "Gilles Vollant"},
        {"zlib", "Jean-loup Gailly"},
        {"GNU C++ Library", "GCC Runtime Library Exception"},
        {"GNU C Library", "GNU Lesser General Public"},
        {"DejaVu Fonts", "Bitstream"},
    };
    for (const auto& e : entries) {
        // at() throws for a package without an entry in terms, so a notice cannot pass without a
        // phrase to look for.
        EXPECT_THAT(e.text, HasSubstr(terms.at(e.packageName))) << e.packageName;
        // A text cut short by a wrong size would usually lose its final newline.
        EXPECT_EQ(e.text.back(), '\n') << e.packageName;
    }
}

}  // namespace
}  // namespace velmora::licences
