/*
 * Checks the arithmetic behind the page view without opening a window: choosing a display from a
 * path, zoom entries and steps, scroll sizes and positions, and page navigation. Most tests run a
 * table of inputs and expected results through one function, so a new case is usually one more
 * row.
 */
#include "reader/page_geometry.h"

#include <gtest/gtest.h>

namespace folivo {
namespace {

TEST(PageDisplayTest, ExactExtensionChoosesTheDisplay)
{
    const struct {
        const char* path;
        PageDisplay display;
    } cases[] = {
        {"/tmp/Vex1.HTM", PageDisplay::Text},
        {"/tmp/Vex1.htm", PageDisplay::Picture},  // lower case is no text page
        {"/tmp/Vex1.Htm", PageDisplay::Picture},
        {"/tmp/Vex1.HTML", PageDisplay::Picture},
        {"/tmp/Vex1.PDF", PageDisplay::Pdf},
        {"/tmp/Vex1.pdf", PageDisplay::Picture},
        {"/tmp/Vex1.DJVU", PageDisplay::Picture},
        {"/tmp/a.HTM/Vex1", PageDisplay::Picture},  // a dot in a folder name is no extension
        {"/tmp/noext", PageDisplay::Picture},
        {"/tmp/x.tar.HTM", PageDisplay::Text},
    };
    for (const auto& c : cases) EXPECT_EQ(displayForPath(c.path), c.display) << c.path;
    EXPECT_EQ(pageExtension("/a.b/c"), "");
    EXPECT_EQ(pageExtension("/a/c.JPG"), ".JPG");
}

TEST(ZoomListTest, EntriesAndTheirZooms)
{
    const float zooms[] = {0.25f, 0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 1.75f, 2.0f};
    // Goes from index to text and back to a number, so the list's labels and their parser must
    // change together.
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(zoomFromEntryText(zoomEntryText(i)), zooms[i]) << i;
    EXPECT_STREQ(zoomEntryText(kZoomFitHeight), "适合高度");
    EXPECT_STREQ(zoomEntryText(kZoomFitWidth), "适合宽度");
    // An index outside the list must give an empty string, since a null pointer would fail this
    // comparison.
    EXPECT_STREQ(zoomEntryText(10), "");
}

TEST(ZoomListTest, StepsReachTheLimitsAsTheToolbarCounts)
{
    // From 1.0 zoom in is offered four times, zoom out ten times.
    int ins = 0;
    // The cap of 100 ends the loop should the limit never be reached.
    for (float z = 1.0f; zoomInOffered(z) && ins < 100; z *= kZoomInStep) ++ins;
    EXPECT_EQ(ins, 4);
    int outs = 0;
    for (float z = 1.0f; zoomOutOffered(z) && outs < 100; z *= kZoomOutStep) ++outs;
    EXPECT_EQ(outs, 10);
    // The ends themselves are offered.
    EXPECT_TRUE(zoomInOffered(kZoomInLimit));
    EXPECT_FALSE(zoomInOffered(kZoomInLimit * 1.01f));
    EXPECT_TRUE(zoomOutOffered(kZoomOutLimit));
    EXPECT_FALSE(zoomOutOffered(kZoomOutLimit * 0.99f));
}

TEST(ScrollTest, SizesAtZoom)
{
    EXPECT_EQ(scrollSizeFor(1000, 800, 1.0f), (Size2{1000, 800}));
    EXPECT_EQ(scrollSizeFor(1000, 800, 1.25f), (Size2{1250, 1000}));
    // 499.5 becomes 499 and 400.5 becomes 400.
    EXPECT_EQ(scrollSizeFor(999, 801, 0.5f), (Size2{499, 400}));  // truncated
}

TEST(ScrollTest, PositionStaysProportional)
{
    const struct {
        Size2 oldSize, oldPos, newSize, client, expect;
    } cases[] = {
        {{1000, 800}, {200, 100}, {1250, 1000}, {500, 400}, {250, 125}},
        {{1000, 800}, {200, 100}, {1250, 1000}, {1300, 400}, {0, 125}},  // width fits: 0
        {{0, 0}, {200, 100}, {1250, 1000}, {500, 400}, {0, 0}},          // no old size
        {{1000, 800}, {999, 799}, {500, 400}, {100, 100}, {499, 399}},
    };
    // In the first row x is 200 * 1250 / 1000 = 250 and y is 100 * 1000 / 800 = 125. The last row
    // truncates 499.5 to 499 and 399.5 to 399.
    for (const auto& c : cases) EXPECT_EQ(proportionalScroll(c.oldSize, c.oldPos, c.newSize, c.client), c.expect);
}

TEST(ScrollTest, FitZoom)
{
    // The flag picks the side to fit: true gives 800 / 1600 = 0.5, false gives 600 / 2000 = 0.3. A
    // page without a size falls back to 1.0.
    EXPECT_FLOAT_EQ(fitZoom(800, 600, 1600, 2000, true), 0.5f);
    EXPECT_FLOAT_EQ(fitZoom(800, 600, 1600, 2000, false), 0.3f);
    EXPECT_FLOAT_EQ(fitZoom(800, 600, 0, 0, true), 1.0f);
}

TEST(PageNavigationTest, ButtonsAtTheEnds)
{
    const struct {
        int index, count;
        PageNavState state;
    } cases[] = {
        {0, 5, {false, false, true, true}},   {2, 5, {true, true, true, true}},     {4, 5, {true, true, false, false}},
        {0, 1, {false, false, false, false}}, {0, 0, {false, false, false, false}},
    };
    // The first two flags go off at index 0, the last two at count - 1, so a single page turns off
    // all four.
    for (const auto& c : cases) EXPECT_EQ(pageNavState(c.index, c.count), c.state) << c.index << "/" << c.count;
    // The number appears as passed, with no shift from a zero-based index.
    EXPECT_EQ(sliderPageText(7), "  第7页");
}

}  // namespace
}  // namespace folivo
