// The DjVu adapter on files written by DjVuLibre's own encoders (c44 for photos, cjb2 for
// bitonal pages, djvm for bundles).
#include "reader/ximage_djvu.h"
#include "reader_test_support.h"

#include <QImage>

#include <cmath>
#include <set>

namespace folivo {
namespace {

using test::run;

// The encoders run once for the whole suite, and the tests share their output through the static
// directory. Tests may add files of their own but must leave the shared ones unchanged.
class DjvuFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // path() goes through dir_, so the directory has to exist before the first command is
        // built.
        dir_ = new QTemporaryDir;
        // A 2551 x 3301 colour page, red in its top half and blue in the bottom half.
        run("convert", {"-size", "2551x1650", "xc:red", "-size", "2551x1651", "xc:blue", "-append", path("page.ppm")});
        run("c44", {path("page.ppm"), path("photo.djvu")});
        // A bitonal page: a black square at (10,10)-(59,59) on white.
        run("convert",
            {"-size", "200x100", "xc:white", "-fill", "black", "-draw", "rectangle 10,10 59,59", path("text.pbm")});
        run("cjb2", {path("text.pbm"), path("text.djvu")});
        run("convert", {"-size", "64x48", "xc:white", path("second.pbm")});
        run("cjb2", {path("second.pbm"), path("second.djvu")});
        // The order of the arguments is the page order: the 200 x 100 text page comes first, which
        // MultiPageFileShowsItsFirstPage relies on.
        run("djvm", {"-c", path("bundle.djvu"), path("text.djvu"), path("second.djvu")});
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static QString path(const QString& name) { return dir_->filePath(name); }
    static std::string spath(const QString& name) { return path(name).toStdString(); }

    static QTemporaryDir* dir_;
};

// Stays null outside the suite's set-up and tear-down, so path() may be called only between them.
QTemporaryDir* DjvuFiles::dir_ = nullptr;

TEST_F(DjvuFiles, PhotoPageRendersAtTheTruncatedSize)
{
    CxImageDJVU page;
    // Before the first render the scale reads -1, a value no successful render leaves behind.
    EXPECT_EQ(page.g().scale, -1.0);
    ASSERT_TRUE(page.Decode(spath("photo.djvu").c_str()));
    EXPECT_EQ(page.GetDjvuWidth(), 2551u);
    EXPECT_EQ(page.GetDjvuHeight(), 3301u);
    EXPECT_FALSE(page.IsValid());  // no pixels before a render

    // Each size is the page size times the scale with the fraction cut off, not rounded: 2551 *
    // 0.5 = 1275.5 gives 1275, and 2551 * 1.25 = 3188.75 gives 3188.
    const struct {
        double scale;
        int width, height;
    } cases[] = {{1.0, 2551, 3301}, {0.5, 1275, 1650}, {0.25, 637, 825}, {1.25, 3188, 4126}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        // One decoded page is rendered at several scales in turn, so each render must replace the
        // size and pixels of the one before.
        ASSERT_TRUE(page.GetDjvuFromScale(c.scale)) << page.GetLastError();
        EXPECT_EQ(page.GetWidth(), c.width);
        EXPECT_EQ(page.GetHeight(), c.height);
        EXPECT_EQ(page.GetBpp(), 24);
        EXPECT_EQ(page.GetType(), kImageBmp);
        EXPECT_EQ(page.GetXDPI(), 0);
        EXPECT_EQ(page.GetYDPI(), 0);
        EXPECT_EQ(page.g().scale, c.scale);
        EXPECT_EQ(page.g().renderWidth, c.width);
        EXPECT_EQ(page.g().full[2], c.width);
        EXPECT_EQ(page.g().segment[3], c.height);
        // Rows in picture order: red on top, blue at the bottom, in blue-green-red bytes.
        const QRgb top = page.image().pixel(c.width / 2, c.height / 10);
        // At full size the samples are rows 330 and 2971, well away from the colour change at row
        // 1650. The limits are loose because c44 compresses with loss.
        const QRgb bottom = page.image().pixel(c.width / 2, c.height - c.height / 10);
        EXPECT_GT(qRed(top), 200);
        EXPECT_LT(qBlue(top), 60);
        EXPECT_GT(qBlue(bottom), 200);
        EXPECT_LT(qRed(bottom), 60);
    }
}

TEST_F(DjvuFiles, BitonalPageRendersWithTwoGreyLevels)
{
    CxImageDJVU page;
    ASSERT_TRUE(page.Decode(spath("text.djvu").c_str()));
    ASSERT_TRUE(page.GetDjvuFromScale(1.0)) << page.GetLastError();
    ASSERT_EQ(page.GetBpp(), 8);
    EXPECT_EQ(page.GetWidth(), 200);
    EXPECT_EQ(page.GetHeight(), 100);
    EXPECT_EQ(page.GetPaletteColor(0), qRgb(255, 255, 255));
    EXPECT_EQ(page.GetPaletteColor(1), qRgb(0, 0, 0));
    // Collects each palette index found in the pixels. At full size nothing is smoothed, so an
    // index other than 0 and 1 would mean grey edges.
    std::set<int> used;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) used.insert(page.RowBits(y)[x]);
    EXPECT_EQ(used, (std::set<int>{0, 1}));
    EXPECT_EQ(page.RowBits(30)[30], 1);   // inside the square
    EXPECT_EQ(page.RowBits(80)[150], 0);  // outside
    EXPECT_EQ(page.RowBits(5)[30], 0);    // above it: rows are not upside down
    EXPECT_EQ(page.GetXDPI(), 0);

    // Scaled down the edges are smoothed; the grey levels still run from white to black.
    ASSERT_TRUE(page.GetDjvuFromScale(0.3)) << page.GetLastError();
    EXPECT_EQ(page.GetWidth(), 60);
    EXPECT_EQ(page.GetHeight(), 30);
    EXPECT_EQ(page.GetBpp(), 8);
    // At scale 0.3, pixel (50,25) lies near (167,83) on the page, in the white, and (10,10) near
    // (35,35), inside the black square. Colours are read through the palette here, since the
    // indices may differ from the full-size render.
    EXPECT_EQ(qGray(page.image().pixel(50, 25)), 255);
    EXPECT_LT(qGray(page.image().pixel(10, 10)), 40);
}

TEST_F(DjvuFiles, MultiPageFileShowsItsFirstPage)
{
    CxImageDJVU page;
    ASSERT_TRUE(page.Decode(spath("bundle.djvu").c_str()));
    // 200 x 100 is the first page of the bundle; the second would report 64 x 48.
    EXPECT_EQ(page.GetDjvuWidth(), 200u);
    EXPECT_EQ(page.GetDjvuHeight(), 100u);
    // A new Decode on the same object replaces the page.
    ASSERT_TRUE(page.Decode(spath("second.djvu").c_str()));
    EXPECT_EQ(page.GetDjvuWidth(), 64u);
    ASSERT_TRUE(page.GetDjvuFromScale(1.0));
    EXPECT_EQ(page.GetWidth(), 64);
}

TEST_F(DjvuFiles, RenderingWithoutAPageFails)
{
    CxImageDJVU page;
    EXPECT_FALSE(page.GetDjvuFromScale(1.0));
    EXPECT_EQ(page.GetLastError(), "process failed");
    EXPECT_FALSE(page.IsValid());

    // Damaged files: DjVuLibre cannot open them, and then there is no page either.
    const QByteArray whole = test::readFile(path("photo.djvu"));
    // Four kinds of damage: a file cut to a third, its first 16 bytes, the bare signature, and
    // text without any signature.
    const QByteArray variants[] = {whole.left(whole.size() / 3), whole.left(16), QByteArray("AT&TFORM"),
                                   QByteArray("plain text, no djvu at all")};
    for (const auto& bad : variants) {
        ASSERT_TRUE(test::writeFile(path("bad.djvu"), bad));
        // A good page is loaded first in every round, so that the failing Decode has something to
        // drop. The width falling to 0 shows that the old page does not survive.
        ASSERT_TRUE(page.Decode(spath("photo.djvu").c_str()));
        EXPECT_FALSE(page.Decode(spath("bad.djvu").c_str()));
        EXPECT_EQ(page.GetDjvuWidth(), 0u);
        EXPECT_FALSE(page.GetDjvuFromScale(0.5));
    }
    EXPECT_FALSE(page.Decode(spath("missing.djvu").c_str()));
}

TEST_F(DjvuFiles, WithoutDjVuLibreDecodeSaysSoAndOpenPagesKeepRendering)
{
    CxImageDJVU open;
    // Opened before the library name is replaced, so this object already holds what it needs to
    // render.
    ASSERT_TRUE(open.Decode(spath("text.djvu").c_str()));
    {
        // Holds until the end of the block; the Decode after the block counts on the usual library
        // being found again.
        test::DjvuLibraryFile missing("libfolivo-no-djvulibre.so.21");
        CxImageDJVU page;
        EXPECT_FALSE(page.Decode(spath("photo.djvu").c_str()));
        EXPECT_NE(page.GetLastError().find("libfolivo-no-djvulibre.so.21"), std::string::npos) << page.GetLastError();
        EXPECT_FALSE(page.HasPage());
        EXPECT_FALSE(page.GetDjvuFromScale(1.0));
        // What was opened with the library keeps it.
        EXPECT_TRUE(open.GetDjvuFromScale(0.5)) << open.GetLastError();
        EXPECT_EQ(open.GetWidth(), 100);
    }
    // Found again: the error text goes with the next Decode.
    CxImageDJVU page;
    EXPECT_TRUE(page.Decode(spath("photo.djvu").c_str()));
    EXPECT_TRUE(page.GetLastError().empty()) << page.GetLastError();
}

TEST_F(DjvuFiles, AbsurdScalesFailWithoutAllocating)
{
    CxImageDJVU page;
    ASSERT_TRUE(page.Decode(spath("photo.djvu").c_str()));
    // NaN needs its own case because every ordered comparison with it is false, so a test such as
    // scale <= 0 would not catch it. A scale of 1000 would ask for 2551000 x 3301000 pixels.
    for (double scale : {1000.0, 1e12, 0.0, -1.0, std::nan("")}) {
        SCOPED_TRACE(scale);
        EXPECT_FALSE(page.GetDjvuFromScale(scale));
        EXPECT_EQ(page.GetLastError(), "Can't allocate memory");
    }
    // It still renders afterwards.
    EXPECT_TRUE(page.GetDjvuFromScale(0.1));
}

TEST_F(DjvuFiles, SavedAsRenderedPixelsButNeverAsDjvu)
{
    CxImageDJVU page;
    ASSERT_TRUE(page.Decode(spath("photo.djvu").c_str()));
    ASSERT_TRUE(page.GetDjvuFromScale(0.2));
    ASSERT_TRUE(page.Save(spath("rendered.bmp"), kImageBmp)) << page.GetLastError();
    const QImage back(path("rendered.bmp"));
    // 2551 * 0.2 = 510.2 and 3301 * 0.2 = 660.2, cut to whole pixels: the file holds the rendered
    // picture, not the full page.
    EXPECT_EQ(back.width(), 510);
    EXPECT_EQ(back.height(), 660);
    EXPECT_FALSE(page.Save(spath("copy.djvu"), kImageDjvu));
    EXPECT_FALSE(QFile::exists(path("copy.djvu")));
    EXPECT_FALSE(page.Encode(static_cast<QIODevice*>(nullptr)));
}

TEST_F(DjvuFiles, CopiesShareTheDocumentOnlyByAssignment)
{
    CxImageDJVU page;
    ASSERT_TRUE(page.Decode(spath("text.djvu").c_str()));
    ASSERT_TRUE(page.GetDjvuFromScale(1.0));

    CxImageDJVU assigned;
    // Assignment carries over the page, the scale and the pixels, so the target can render again
    // without a Decode.
    assigned = page;
    EXPECT_TRUE(assigned.SharesPageWith(page));
    EXPECT_EQ(assigned.GetDjvuWidth(), 200u);
    EXPECT_EQ(assigned.g().scale, 1.0);
    EXPECT_EQ(assigned.GetWidth(), 200);

    // The constructor with flags takes the pixels but not the page: the copy is still 200 wide as
    // a picture, while its DjVu width is 0.
    const CxImageDJVU copied(page, true, true, true);
    EXPECT_FALSE(copied.HasPage());
    EXPECT_FALSE(copied.SharesPageWith(page));
    EXPECT_EQ(copied.GetDjvuWidth(), 0u);
    EXPECT_EQ(copied.GetWidth(), 200);
    EXPECT_EQ(copied.RowBits(30)[30], 1);

    // The assigned copy keeps rendering after the original is gone.
    {
        CxImageDJVU gone;
        ASSERT_TRUE(gone.Decode(spath("second.djvu").c_str()));
        // Replaces the page shared with the first object. When gone is destroyed at the end of the
        // block, assigned must keep the page alive by itself; 64 * 0.5 then gives a width of 32.
        assigned = gone;
    }
    EXPECT_TRUE(assigned.GetDjvuFromScale(0.5));
    EXPECT_EQ(assigned.GetWidth(), 32);
}

}  // namespace
}  // namespace folivo
