// Where a book was left: the places file read back as written, bounded, and never trusted.
#include "store/reading_place.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace folivo;
using folivo::test::TempDir;

namespace {

// Builds a place in one expression, its arguments in the order a line of the places file holds
// them after the key.
ReadingPlace place(int entry, int zoomEntry, bool fitted, double zoom, double across, double down)
{
    ReadingPlace p;
    p.entry = entry;
    p.zoomEntry = zoomEntry;
    p.fitted = fitted;
    p.zoom = zoom;
    p.across = across;
    p.down = down;
    return p;
}

// The temporary stream is closed when the statement ends, so the text is on disk before the caller
// reads it. Opening it also truncates, so a test can reuse one path for case after case.
void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Key, entry, zoom entry, fitted flag, zoom, across and down, separated by tabs: the same place as
// place(12, 3, false, 1.5625, 0.25, 0.75).
const std::string kGood = "id:414231-7\t12\t3\t0\t1.5625\t0.25\t0.75\n";

}  // namespace

TEST(ReadingPlaceTest, PlacesComeBackAsWrittenMostRecentFirst)
{
    TempDir dir;
    const std::string file = dir.path() + "/ReadingPlaces";
    ReadingPlaces places(file);
    const ReadingPlace a = place(12, 3, false, 1.5625, 0.25, 0.75);
    // Thirteen decimals are more than a stream prints by default, so a save that rounded would
    // fail the comparison below.
    const ReadingPlace b = place(0, 9, true, 0.318, 0.0, 0.1234567890123);
    places.remember("id:414231-7", a);
    places.remember("file:2049-1234", b);
    places.remember("id:414231-7", place(13, 3, false, 1.5625, 0.5, 0.5));  // read on: replaces
    ASSERT_TRUE(places.save());

    // A second object on the same path starts without the places in memory, so what it finds can
    // only come from the file.
    ReadingPlaces again(file);
    again.load();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again.find("id:414231-7"), place(13, 3, false, 1.5625, 0.5, 0.5));
    EXPECT_EQ(again.find("file:2049-1234"), b);  // every digit of the fractions survives
    EXPECT_FALSE(again.find("id:00-1"));
    // The first tab ends the first key, so this cuts out the version line and the most recent key.
    // Remembering id:414231-7 again has moved it ahead of file:2049-1234.
    EXPECT_EQ(again.serialize().substr(0, again.serialize().find('\t')), "FolivoReadingPlaces 1\nid:414231-7");
}

TEST(ReadingPlaceTest, OldestReadIsForgottenFirst)
{
    TempDir dir;
    // With a limit of 3 the order, newest first, goes from 2, 1, 0 to 0, 2, 1 when 0 is read
    // again; adding 3 then pushes out 1.
    ReadingPlaces places(dir.path() + "/ReadingPlaces", 3);
    for (int i = 0; i < 3; ++i) places.remember("file:1-" + std::to_string(i), place(i, -1, false, 0, 0, 0));
    places.remember("file:1-0", place(5, -1, false, 0, 0, 0));  // read again: now the most recent
    places.remember("file:1-3", place(3, -1, false, 0, 0, 0));
    EXPECT_EQ(places.size(), 3u);
    EXPECT_FALSE(places.find("file:1-1"));  // the oldest read
    EXPECT_TRUE(places.find("file:1-0"));
    EXPECT_TRUE(places.find("file:1-2"));
    EXPECT_TRUE(places.find("file:1-3"));
}

TEST(ReadingPlaceTest, DamagedContentsAreIgnored)
{
    struct Case {
        const char* name;
        std::string text;
        size_t kept;  // of the places written (kGood is one of them where it appears)
    };
    const std::string tag = "FolivoReadingPlaces 1\n";
    // Without the right version line nothing is taken, not even a good line. Under it each line
    // stands alone: a bad one is dropped whole and the good one after it still counts. The binary
    // text gives its length because it begins with a zero byte, which would otherwise end the
    // string at once.
    const Case cases[] = {
        {"not our file", "[3.0]\nPATH=/x\n" + kGood, 0},
        {"older version", "FolivoReadingPlaces 0\n" + kGood, 0},
        {"no line end at all", "FolivoReadingPlaces 1", 0},
        {"binary", std::string("\x00\xff\xfe\x01\n\x80\x81", 7), 0},
        {"good line", tag + kGood, 1},
        {"good line without its line end", tag + kGood.substr(0, kGood.size() - 1), 1},
        {"fields missing", tag + "id:41-7\t12\t3\t0\t1.5\t0.25\n" + kGood, 1},
        {"field too many", tag + "id:41-7\t12\t3\t0\t1.5\t0.25\t0.5\t9\n" + kGood, 1},
        {"negative entry", tag + "id:41-7\t-1\t3\t0\t1.5\t0.25\t0.5\n" + kGood, 1},
        {"entry beyond any catalog", tag + "id:41-7\t100000\t3\t0\t1\t0\t0\n" + kGood, 1},
        {"zoom entry beyond the list", tag + "id:41-7\t1\t10\t0\t1\t0\t0\n" + kGood, 1},
        {"fitted not a flag", tag + "id:41-7\t1\t9\t2\t1\t0\t0\n" + kGood, 1},
        {"zoom not a number", tag + "id:41-7\t1\t3\t0\tnan\t0\t0\n" + kGood, 1},
        {"zoom beyond any step", tag + "id:41-7\t1\t3\t0\t1e300\t0\t0\n" + kGood, 1},
        {"fraction beyond the page", tag + "id:41-7\t1\t3\t0\t1\t1.5\t0\n" + kGood, 1},
        {"text after a number", tag + "id:41-7\t1x\t3\t0\t1\t0\t0\n" + kGood, 1},
        {"key with a space", tag + "id 41\t1\t3\t0\t1\t0\t0\n" + kGood, 1},
        {"key far too long", tag + std::string(200, 'k') + "\t1\t3\t0\t1\t0\t0\n" + kGood, 1},
        {"same key twice: first stands", tag + kGood + "id:414231-7\t1\t3\t0\t1\t0\t0\n", 1},
        {"larger than any places file", tag + std::string(kMaxReadingPlacesFile, '\n') + kGood, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.path() + "/ReadingPlaces";
        writeText(file, c.text);
        ReadingPlaces places(file);
        places.load();
        EXPECT_EQ(places.size(), c.kept);
        // The count alone could hide a damaged line kept in place of the good one. For the
        // repeated key this also shows that entry 12 stands, not the later 1.
        if (c.kept == 1) {
            EXPECT_EQ(places.find("id:414231-7"), place(12, 3, false, 1.5625, 0.25, 0.75));
        }
        // A damaged file is replaced whole by the next save, with what could be read.
        places.remember("file:1-1", place(1, -1, false, 0, 0, 0));
        ASSERT_TRUE(places.save());
        ReadingPlaces again(file);
        again.load();
        EXPECT_EQ(again.size(), c.kept + 1);
    }
    // A file that does not exist is an ordinary start with no places.
    ReadingPlaces missing(dir.path() + "/none");
    missing.load();
    EXPECT_EQ(missing.size(), 0u);
}

TEST(ReadingPlaceTest, BookIsKnownByItsIdOrByItsFile)
{
    TempDir dir;
    const std::string path = dir.path() + "/a.QVB";
    writeText(path, "x");
    ASSERT_EQ(::symlink(path.c_str(), (dir.path() + "/link.QVB").c_str()), 0);
    // Same contents as a.QVB, so only the file's identity can tell the two apart.
    writeText(dir.path() + "/b.QVB", "x");

    BookHeader withId{};
    // The key spells the id's bytes in hexadecimal, A, B and 1 giving 41, 42 and 31, and then adds
    // the book number after a dash.
    std::memcpy(withId.bookId, "AB1", 3);
    withId.bookNumber = 7;
    BookHeader otherNumber = withId;
    otherNumber.bookNumber = 8;
    // A header left all zero counts as having no id.
    const BookHeader noId{};

    // The id wins over the file: a book read from the server and its downloaded copy are one.
    EXPECT_EQ(readingPlaceKey(withId, path), "id:414231-7");
    // With an id the path is not needed at all.
    EXPECT_EQ(readingPlaceKey(withId, ""), "id:414231-7");
    EXPECT_NE(readingPlaceKey(otherNumber, path), readingPlaceKey(withId, path));
    // Without an id: the file, however it is reached.
    EXPECT_EQ(readingPlaceKey(noId, dir.path() + "/link.QVB"), readingPlaceKey(noId, path));
    EXPECT_EQ(readingPlaceKey(noId, dir.path() + "/./a.QVB"), readingPlaceKey(noId, path));
    EXPECT_NE(readingPlaceKey(noId, dir.path() + "/b.QVB"), readingPlaceKey(noId, path));
    EXPECT_EQ(readingPlaceKey(noId, path).rfind("file:", 0), 0u);
    // With neither an id nor a file that can be found there is nothing to know the book by, and
    // the key is empty.
    EXPECT_EQ(readingPlaceKey(noId, ""), "");
    EXPECT_EQ(readingPlaceKey(noId, dir.path() + "/missing.QVB"), "");
}

// What the file cannot hold is put right, or not taken, when it is remembered: a place kept in
// memory comes back the same from the file.
TEST(ReadingPlaceTest, WhatIsRememberedComesBackFromTheFile)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        ReadingPlace given;
        // Empty when the place is not taken at all.
        std::optional<ReadingPlace> kept;
    };
    // Only a bad entry costs the whole place. A zoom entry outside the list becomes -1 (unknown),
    // an unusable zoom becomes 0, and fractions are brought into 0 to 1, so 1.5 becomes 1 and
    // not-a-number becomes 0. A file line with such values is dropped instead, which is why they
    // are put right before saving.
    const Case cases[] = {
        {"a sound place", place(4, 2, false, 1.25, 0.5, 0.25), place(4, 2, false, 1.25, 0.5, 0.25)},
        {"negative entry", place(-3, 2, false, 1.25, 0.5, 0.25), std::nullopt},
        {"entry beyond any catalog", place(int(kMaxCatalogEntries), 2, false, 1, 0, 0), std::nullopt},
        {"zoom entry beyond the list", place(4, 10, true, 1.25, 0, 0), place(4, -1, true, 1.25, 0, 0)},
        {"zoom entry below unknown", place(4, -7, false, 1.25, 0, 0), place(4, -1, false, 1.25, 0, 0)},
        {"zoom not a number", place(4, 2, false, nan, 0, 0), place(4, 2, false, 0, 0, 0)},
        {"zoom beyond any step", place(4, 2, false, 1e9, 0, 0), place(4, 2, false, 0, 0, 0)},
        {"fractions off the page", place(4, 2, false, 1, 1.5, nan), place(4, 2, false, 1, 1, 0)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.path() + "/ReadingPlaces";
        ReadingPlaces places(file);
        places.remember("id:41-7", c.given);
        EXPECT_EQ(places.find("id:41-7"), c.kept);
        // Saving succeeds even when the place was refused and there is nothing to write.
        ASSERT_TRUE(places.save());
        ReadingPlaces again(file);
        again.load();
        EXPECT_EQ(again.find("id:41-7"), c.kept);
    }
}
