/*
 * Checks the release history twice: as text, where the version headings must fall strictly from
 * top to bottom, and in a running window, where the page is opened from the drawer, scrolled to
 * its end and left again.
 */
#include "velmora/release_notes/release_notes_screen.h"

#include <QFlags>
#include <QQuickItem>
#include <QRegularExpression>
#include <QVersionNumber>
#include <gtest/gtest.h>

#include "velmora/testing/window_harness.h"

namespace velmora::release_notes {
namespace {

TEST(ReleaseNotes, ListTheReleasesNewestFirstFromTheApplicationsOwnVersion) {
    auto text = releaseNotes();
    // Matches headings of two or three hashes, such as "## [1.2.0] - Name"; group 1 is the bare
    // version.
    QRegularExpression heading(R"(^#{2,3} \[([0-9.]+)\](.*)$)", QRegularExpression::MultilineOption);
    std::vector<QVersionNumber> versions;
    QString first;
    for (auto it = heading.globalMatch(text); it.hasNext();) {
        auto m = it.next();
        if (first.isEmpty()) first = m.captured(0);
        versions.push_back(QVersionNumber::fromString(m.captured(1)));
    }
    EXPECT_EQ(first, "## [1.0.0] - Ambrevo");
    ASSERT_GT(versions.size(), 3u);
    // Compares numerically part by part, so 1.10.0 ranks above 1.9.0; a repeated version fails
    // too.
    for (std::size_t i = 1; i < versions.size(); ++i) EXPECT_GT(versions[i - 1], versions[i]) << i;
}

TEST(ReleaseNotesWindow, OpensFromTheDrawerAndScrollsThroughTheWholeDocument) {
    testing::WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    ASSERT_TRUE(h.click("drawerButton"));
    ASSERT_TRUE(h.click("Release Notes"));
    ASSERT_TRUE(h.waitFor([&] { return h.find("releaseNotesView") != nullptr; }));
    auto* view = h.find("releaseNotesView");
    // Without overflow the view would be at its beginning and end at once, and the scroll below
    // would prove nothing.
    ASSERT_TRUE(h.waitFor([&] { return view->property("contentHeight").toDouble() > view->height(); }))
        << "the document is longer than the window";
    EXPECT_TRUE(view->property("atYBeginning").toBool());
    EXPECT_TRUE(h.screenshot("release_notes.png"));

    view->setProperty("contentY", view->property("contentHeight").toDouble() - view->height());
    ASSERT_TRUE(h.waitFor([&] { return view->property("atYEnd").toBool(); }));
    EXPECT_TRUE(h.screenshot("release_notes_end.png"));

    ASSERT_TRUE(h.click("backButton"));
    ASSERT_TRUE(h.waitForText("Ready (standby)"));
}

}  // namespace
}  // namespace velmora::release_notes
