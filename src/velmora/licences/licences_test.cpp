#include "velmora/licences/licences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::licences {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Licences, EveryShippedNoticeIsRegisteredOnceHoweverOftenTheUiIsBuilt) {
    for (int build = 0; build < 3; ++build) initLicences();
    auto entries = LicenceRegistry::collect();
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.packageName);
    EXPECT_THAT(names, ElementsAre("Qt Base", "Qt Declarative", "{fmt}", "GNU C++ Library", "DejaVu Fonts"));
    EXPECT_EQ(LicenceRegistry::collectorCount(), 5u);
    // The texts are the packages' own notices, whole.
    EXPECT_THAT(entries[0].text, HasSubstr("GPL-3"));
    EXPECT_THAT(entries[2].text, HasSubstr("Victor Zverovich"));
    EXPECT_THAT(entries[3].text, HasSubstr("GCC Runtime Library Exception"));
    EXPECT_THAT(entries[4].text, HasSubstr("Bitstream"));
    for (const auto& e : entries) EXPECT_EQ(e.text.back(), '\n') << e.packageName;
}

}  // namespace
}  // namespace velmora::licences
