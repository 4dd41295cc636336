// The image kit against files written by independent tools: every type of the format table
// opens (and saves, where writable), frames, damaged files, the picture operations, and the
// format table's lookups.
#include "app/core/program_modules.h"
#include "reader/image_formats.h"
#include "reader/image_kit.h"
#include "reader_test_support.h"

#include <QDataStream>
#include <QImage>

namespace folivo {
namespace {

using test::run;

// The variable exists so that the registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment and deletes it.
const auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new test::QtAppEnvironment);

// A placeable metafile drawing one rectangle, 2 x 1 inches: nothing on Linux writes WMF, so the
// test lays out its records itself.
QByteArray makeWmf()
{
    // All values go through one little-endian stream, and the type of each value sets how many
    // bytes it takes. Changing a cast therefore shifts everything after it.
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    // The bounds 2880 x 1440 at 1440 units per inch give the 2 x 1 inches. The last two words are
    // a reserved field.
    const quint16 header[10] = {0xCDD7, 0x9AC6, 0, 0, 0, 2880, 1440, 1440, 0, 0};
    // The checksum of a placeable header is the XOR of its ten words, so it is built up while they
    // are written and follows them directly.
    quint16 checksum = 0;
    for (quint16 word : header) {
        out << word;
        checksum ^= word;
    }
    out << checksum;
    // WMF counts sizes in 16-bit words. The four records take 20 words and the header 9, so the
    // file size written below is 29; adding a record means updating this sum.
    const quint32 records = 5 + 5 + 7 + 3;
    // The 7 is the size of the largest record, the rectangle.
    out << quint16(1) << quint16(9) << quint16(0x0300) << quint32(9 + records) << quint16(0) << quint32(7)
        << quint16(0);
    // A record starts with its size as 32 bits and its function number as 16. With two parameters
    // that makes 2 + 1 + 2 = 5 words.
    out << quint32(5) << quint16(0x020B) << qint16(0) << qint16(0);        // window origin
    // WMF stores parameters in reverse order, so the height comes before the width.
    out << quint32(5) << quint16(0x020C) << qint16(1440) << qint16(2880);  // window extent
    // Also reversed: bottom, right, top, left. The rectangle runs from (200,200) to (2000,1000),
    // inside the window.
    out << quint32(7) << quint16(0x041B) << qint16(1000) << qint16(2000) << qint16(200) << qint16(200);
    out << quint32(3) << quint16(0);  // end of file
    return data;
}

// One file to be written by convert and the two answers expected for it. type is what the caller
// asks for, and detectedType what an untyped load reports; they differ for "j2k", which is asked
// for as JP2 but found to be a bare JPC stream.
struct FormatCase {
    int type;
    const char* extension;
    const char* convertPrefix;  // coder forced on ImageMagick's output, or ""
    bool gray;                  // write a grey picture (the format holds one channel)
    int detectedType;           // what detection by content finds
};

// Every readable type of the format table, written by ImageMagick's convert.
const FormatCase kFormats[] = {
    {kImageBmp, "bmp", "", false, kImageBmp},
    {kImageGif, "gif", "", false, kImageGif},
    {kImageJpg, "jpg", "", false, kImageJpg},
    {kImageJpg, "jpeg", "", false, kImageJpg},
    {kImagePng, "png", "", false, kImagePng},
    {kImageIco, "ico", "", false, kImageIco},
    {kImageTif, "tif", "", false, kImageTif},
    {kImageTif, "tiff", "", false, kImageTif},
    {kImageTga, "tga", "", false, kImageTga},
    {kImagePcx, "pcx", "", false, kImagePcx},
    {kImageWbmp, "wbmp", "", true, kImageWbmp},
    {kImageJp2, "jp2", "", false, kImageJp2},
    {kImageJp2, "j2k", "", false, kImageJpc},
    {kImageJpc, "jpc", "J2K:", false, kImageJpc},
    {kImageJpc, "j2c", "J2K:", false, kImageJpc},
    {kImagePgx, "pgx", "", true, kImagePgx},
    {kImagePnm, "pnm", "", false, kImagePnm},
    {kImagePnm, "pgm", "", true, kImagePnm},
    {kImagePnm, "ppm", "", false, kImagePnm},
    {kImageRas, "ras", "", false, kImageRas},
    // In the "ICO CUR files" row but without a type of its own: found by content.
    {kImageUnknown, "cur", "", false, kImageIco},
    // Only in the "Supported files" pattern: read by content, and without a type of the table.
    {kImageUnknown, "jbg", "", true, kImageUnknown},
};

// Every test gets a fixture of its own and with it an empty directory, so file names can be reused
// between tests.
class ImageKitFiles : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.filePath(name); }
    std::string spath(const QString& name) const { return path(name).toStdString(); }

    // A 37 x 23 picture (odd sizes catch row-padding mistakes) written by convert.
    QString writeWithConvert(const FormatCase& c)
    {
        // convert picks the output format from the extension unless a prefix is put before the
        // path, as in "J2K:" followed by the path of pic.jpc.
        const QString out = path(QStringLiteral("pic.%1").arg(c.extension));
        QStringList args{"-size", "37x23", c.gray ? "gradient:white-black" : "gradient:red-blue"};
        if (c.gray)
            args << "-colorspace"
                 << "gray";
        // WBMP holds one bit per pixel, so the grey gradient is reduced to black and white.
        if (QString(c.extension) == "wbmp") args << "-monochrome";
        args << QString(c.convertPrefix) + out;
        run("convert", args);
        return out;
    }

    QTemporaryDir dir_;
};

TEST_F(ImageKitFiles, EveryReadableTypeOpensByTypeAndByContent)
{
    for (const auto& c : kFormats) {
        SCOPED_TRACE(c.extension);
        const std::string file = writeWithConvert(c).toStdString();
        CxImage image;
        ASSERT_TRUE(image.Load(file, c.type)) << image.GetLastError();
        EXPECT_EQ(image.GetWidth(), 37);
        EXPECT_EQ(image.GetHeight(), 23);
        // A type that was asked for is kept after a successful load, even where the content would
        // be named differently: "j2k" stays JP2. Only an unknown type, which is 0, is replaced by
        // the detected one, as "cur" becomes ICO; "jbg" remains unknown.
        EXPECT_EQ(image.GetType(), c.type ? c.type : c.detectedType);
        EXPECT_EQ(image.GetNumFrames(), 1);

        // The same file again without a hint, in a fresh object so that nothing from the typed
        // load can help.
        CxImage detected;
        ASSERT_TRUE(detected.Load(file, kImageUnknown)) << detected.GetLastError();
        EXPECT_EQ(detected.GetType(), c.detectedType);
        EXPECT_EQ(detected.GetWidth(), 37);
    }
}

TEST_F(ImageKitFiles, ColoursSurviveTheMagickBackEnd)
{
    // PCX is read by the Magick back end: the top-left pixel of a red-to-blue gradient is red.
    run("convert", {"-size", "8x8", "xc:rgb(200,30,10)", path("c.pcx")});
    CxImage image;
    ASSERT_TRUE(image.Load(spath("c.pcx"), kImagePcx)) << image.GetLastError();
    // The picture has one flat colour, so the position does not matter. The three channels differ,
    // so exchanged red and blue would show up.
    const QRgb pixel = image.image().pixel(3, 3);
    EXPECT_EQ(qRed(pixel), 200);
    EXPECT_EQ(qGreen(pixel), 30);
    EXPECT_EQ(qBlue(pixel), 10);
}

TEST_F(ImageKitFiles, TheMagickBackEndIsTheModuleBesideTheProgram)
{
    run("convert", {"-size", "8x8", "xc:rgb(200,30,10)", path("c.pcx")});
    CxImage image;
    ASSERT_TRUE(image.Load(spath("c.pcx"), kImagePcx)) << image.GetLastError();
    // Linux lists every file mapped into the process here. The PCX load above comes first, so that
    // the module is mapped by the time the list is read.
    const QByteArray maps = test::readFile(QStringLiteral("/proc/self/maps"));
    EXPECT_TRUE(maps.contains(FOLIVO_BIN_DIR "/libfolivo_magick.so")) << "not loaded from the build tree";
}

TEST_F(ImageKitFiles, WithoutTheMagickModuleItsFormatsFailSayingSo)
{
    run("convert", {"-size", "8x8", "xc:rgb(200,30,10)", path("c.pcx")});
    run("convert", {"-size", "8x8", "xc:rgb(200,30,10)", path("c.ras")});
    CxImage source;
    // The pixel values are left unset, because the test looks only at whether saving succeeds.
    source.SetImage(QImage(4, 4, QImage::Format_RGB32), kImagePng);
    {
        // Declared before noModules, so it is destroyed after it: the folder exists for as long as
        // it is the one searched.
        QTemporaryDir empty;
        test::ProgramModuleDirs noModules({empty.path()});
        const struct {
            const char* file;
            int type;
        } reads[] = {{"c.pcx", kImagePcx}, {"c.ras", kImageRas}};
        for (const auto& c : reads) {
            SCOPED_TRACE(c.file);
            CxImage image;
            // The failure must name the module file, so that the user can tell a missing module
            // from a damaged picture, and it must leave no pixels behind.
            EXPECT_FALSE(image.Load(spath(c.file), c.type));
            EXPECT_NE(image.GetLastError().find("libfolivo_magick.so"), std::string::npos) << image.GetLastError();
            EXPECT_FALSE(image.IsValid());
        }
        EXPECT_FALSE(source.Save(spath("out.pcx"), kImagePcx));
        EXPECT_NE(source.GetLastError().find("libfolivo_magick.so"), std::string::npos) << source.GetLastError();
        EXPECT_FALSE(QFile::exists(path("out.pcx")));
        // Qt's formats do not need the module.
        ASSERT_TRUE(source.Save(spath("out.png"), kImagePng)) << source.GetLastError();
        CxImage png;
        EXPECT_TRUE(png.Load(spath("out.png"), kImagePng)) << png.GetLastError();
    }
    // Found again once it is back.
    CxImage image;
    EXPECT_TRUE(image.Load(spath("c.pcx"), kImagePcx)) << image.GetLastError();
    // The same object that failed to save inside the block succeeds now, so a failed search for
    // the module must not be remembered for good.
    EXPECT_TRUE(source.Save(spath("out.pcx"), kImagePcx)) << source.GetLastError();
}

TEST_F(ImageKitFiles, MetafileOpens)
{
    ASSERT_TRUE(test::writeFile(path("m.wmf"), makeWmf()));
    CxImage image;
    ASSERT_TRUE(image.Load(spath("m.wmf"), kImageWmf)) << image.GetLastError();
    EXPECT_GT(image.GetWidth(), 0);
    // Checks the 2 : 1 shape and not a pixel count, which depends on the resolution the metafile
    // is drawn at.
    EXPECT_EQ(image.GetWidth(), 2 * image.GetHeight());
    CxImage detected;
    ASSERT_TRUE(detected.Load(spath("m.wmf"), kImageUnknown)) << detected.GetLastError();
    EXPECT_EQ(detected.GetType(), kImageWmf);
}

TEST_F(ImageKitFiles, EveryWritableTypeSavesAFileOthersRead)
{
    // An odd width again tests row padding, and unequal sides reveal an exchange of width and
    // height.
    QImage source(41, 17, QImage::Format_RGB32);
    source.fill(qRgb(10, 120, 240));
    CxImage image;
    image.SetImage(source, kImagePng);
    struct SaveCase {
        int type;
        const char* extension;
        const char* identifyPrefix;  // formats without a signature need their name
        const char* magickName;
    };
    const SaveCase cases[] = {
        {kImageBmp, "bmp", "", "BMP"},     {kImageGif, "gif", "", "GIF"}, {kImageJpg, "jpg", "", "JPEG"},
        {kImagePng, "png", "", "PNG"},     {kImageIco, "ico", "", "ICO"}, {kImageTif, "tif", "", "TIFF"},
        {kImageTga, "tga", "tga:", "TGA"}, {kImagePcx, "pcx", "", "PCX"}, {kImageWbmp, "wbmp", "wbmp:", "WBMP"},
        {kImageJp2, "jp2", "", "JP2"},     {kImageJpc, "jpc", "", "J2K"}, {kImagePgx, "pgx", "pgx:", "PGX"},
        {kImagePnm, "ppm", "", "PPM"},     {kImageRas, "ras", "", "SUN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        const QString out = path(QStringLiteral("saved.%1").arg(c.extension));
        ASSERT_TRUE(image.Save(out.toStdString(), c.type)) << image.GetLastError();
        // An outside program judges the file first. For formats without a signature the prefix
        // tells identify what to expect, as in "tga:" before the path.
        const QByteArray seen = test::output("identify", {"-format", "%w %h %m", QString(c.identifyPrefix) + out});
        // Only the start is compared, as more text may follow. "41 17 " is 6 characters, so for
        // "PNG" the first 9 are taken.
        EXPECT_EQ(seen.left(int(strlen(c.magickName)) + 6).toStdString(), std::string("41 17 ") + c.magickName);
        CxImage back;
        ASSERT_TRUE(back.Load(out.toStdString(), c.type)) << back.GetLastError();
        EXPECT_EQ(back.GetWidth(), 41);
    }
}

TEST_F(ImageKitFiles, UnwritableTypesFailWithoutWritingAFile)
{
    CxImage image;
    image.SetImage(QImage(4, 4, QImage::Format_RGB32), kImagePng);
    // A type that can be read but not written, DjVu, the unknown type 0, and a number outside the
    // table. The casts give the list a single element type.
    for (int type : {int(kImageWmf), int(kImageDjvu), 0, 99}) {
        const std::string out = spath(QStringLiteral("no.%1").arg(type));
        EXPECT_FALSE(image.Save(out, type));
        EXPECT_FALSE(image.GetLastError().empty());
        EXPECT_FALSE(QFile::exists(QString::fromStdString(out)));
    }
    // A picture without pixels must be refused even for a writable type.
    CxImage empty;
    EXPECT_FALSE(empty.Save(spath("empty.png"), kImagePng));
}

TEST_F(ImageKitFiles, TwoFrameGifAndTiff)
{
    for (const char* extension : {"gif", "tif"}) {
        SCOPED_TRACE(extension);
        const QString out = path(QStringLiteral("two.%1").arg(extension));
        run("convert", {"-size", "10x6", "xc:red", "-size", "10x6", "xc:blue", out});
        const int type = imageTypeFromExtension(extension);
        CxImage first;
        ASSERT_TRUE(first.Load(out.toStdString(), type)) << first.GetLastError();
        EXPECT_EQ(first.GetNumFrames(), 2);
        EXPECT_EQ(qRed(first.image().pixel(5, 3)), 255);
        CxImage second;
        // The frame has to be chosen before Load, which decodes just that one. Frames count from
        // 0, so 1 is the blue picture and 2 is already past the end.
        second.SetFrame(1);
        ASSERT_TRUE(second.Load(out.toStdString(), type)) << second.GetLastError();
        EXPECT_EQ(qBlue(second.image().pixel(5, 3)), 255);
        // Zero red rules out getting the first frame again, or a mixture of the two.
        EXPECT_EQ(qRed(second.image().pixel(5, 3)), 0);
        CxImage beyond;
        beyond.SetFrame(2);
        EXPECT_FALSE(beyond.Load(out.toStdString(), type));
        EXPECT_FALSE(beyond.GetLastError().empty());
    }
}

TEST_F(ImageKitFiles, DamagedFilesFailWithAnErrorText)
{
    for (const auto& c : kFormats) {
        SCOPED_TRACE(c.extension);
        const QByteArray whole = test::readFile(writeWithConvert(c));
        const struct {
            QByteArray bytes;
            bool mayLoad;  // a truncated file may still yield a partial picture (progressive formats)
        } variants[] = {
            {whole.left(whole.size() / 2), true},  // truncated
            {whole.left(12), false},               // only a header start
            {QByteArray(), false},                 // empty
        };
        for (const auto& [bad, mayLoad] : variants) {
            SCOPED_TRACE(bad.size());
            // The name has no extension, so only the type passed in and the bytes can guide the
            // load.
            ASSERT_TRUE(test::writeFile(path("bad"), bad));
            CxImage image;
            // A truncated file may go either way. What must hold in each case is that a failure
            // comes with an error text and without pixels.
            const bool loaded = image.Load(spath("bad"), c.type);
            if (!mayLoad) EXPECT_FALSE(loaded);
            if (!loaded) EXPECT_FALSE(image.GetLastError().empty());
            if (!loaded) EXPECT_FALSE(image.IsValid());
        }
    }
    // Random bytes with every type.
    QByteArray noise(4096, 0);
    quint32 seed = 12345;
    // A linear congruential generator with a fixed seed, so that every run sees the same bytes.
    // The unsigned arithmetic wraps at 32 bits, and the top byte is used because the low bits of
    // such a generator repeat quickly.
    for (auto& b : noise) b = char((seed = seed * 1103515245u + 12345u) >> 24);
    ASSERT_TRUE(test::writeFile(path("noise"), noise));
    // Covers the unknown type 0 and each type number of the table, 1 to 16.
    for (int type = 0; type <= 16; ++type) {
        CxImage image;
        EXPECT_FALSE(image.Load(spath("noise"), type)) << type;
        EXPECT_FALSE(image.GetLastError().empty());
    }
}

TEST_F(ImageKitFiles, HugeDeclaredSizeFailsInsteadOfAllocating)
{
    // A PNG header claiming 60000 x 60000 pixels, and a BMP claiming 50000 x 50000.
    QImage small(1, 1, QImage::Format_RGB32);
    small.fill(Qt::white);
    small.save(path("small.png"));
    QByteArray png = test::readFile(path("small.png"));
    // Writes the most significant byte first, as PNG stores its numbers: 60000 becomes 00 00 EA
    // 60.
    auto put32 = [](QByteArray& d, int at, quint32 v) {
        for (int i = 0; i < 4; ++i) d[at + i] = char(v >> (24 - 8 * i));
    };
    // The width follows the 8-byte signature, the 4-byte chunk length and the 4-byte chunk name,
    // so it sits at offset 16 and the height at 20.
    put32(png, 16, 60000);
    put32(png, 20, 60000);
    ASSERT_TRUE(test::writeFile(path("huge.png"), png));
    CxImage image;
    EXPECT_FALSE(image.Load(spath("huge.png"), kImagePng));
    EXPECT_FALSE(image.GetLastError().empty());

    run("convert", {"-size", "8x8", "xc:white", "-depth", "8", "-type", "TrueColor", path("huge.pcx")});
    QByteArray pcx = test::readFile(path("huge.pcx"));
    // PCX stores the low byte first: 0x50 then 0xC3 is 0xC350, or 50000. The largest coordinate is
    // stored rather than the size, so with a minimum of 0 the width is 50001.
    pcx[8] = char(0x50);  // xmax 50000
    pcx[9] = char(0xC3);
    pcx[10] = char(0x50);  // ymax 50000
    pcx[11] = char(0xC3);
    ASSERT_TRUE(test::writeFile(path("huge.pcx"), pcx));
    CxImage magick;
    EXPECT_FALSE(magick.Load(spath("huge.pcx"), kImagePcx));
    EXPECT_FALSE(magick.GetLastError().empty());
}

TEST_F(ImageKitFiles, WrongTypeFallsBackToContentAndKeepsTheFirstErrorWhenBothFail)
{
    QImage png(5, 4, QImage::Format_RGB32);
    png.fill(Qt::green);
    ASSERT_TRUE(png.save(path("really.png"), "PNG"));
    CxImage image;
    // The JPEG attempt fails, and the load then succeeds by content. The reported type is the one
    // found, not the one asked for.
    ASSERT_TRUE(image.Load(spath("really.png"), kImageJpg));
    EXPECT_EQ(image.GetType(), kImagePng);

    ASSERT_TRUE(test::writeFile(path("junk.jpg"), QByteArray("not a picture at all, not at all")));
    // Decode supplies the reference text of the typed attempt. Load must return this same text
    // after both attempts fail, because it says more than the general "Unknown file format" of the
    // untyped load below.
    CxImage first;
    EXPECT_FALSE(first.Decode(spath("junk.jpg"), kImageJpg));
    CxImage both;
    EXPECT_FALSE(both.Load(spath("junk.jpg"), kImageJpg));
    EXPECT_EQ(both.GetLastError(), first.GetLastError());
    CxImage untyped;
    EXPECT_FALSE(untyped.Load(spath("junk.jpg"), kImageUnknown));
    EXPECT_EQ(untyped.GetLastError(), "Unknown file format");
    CxImage missing;
    EXPECT_FALSE(missing.Load(spath("missing.png"), kImagePng));
    EXPECT_FALSE(missing.GetLastError().empty());
}

// A 3 x 2 picture with a distinct colour in every pixel, row by row: a b c / d e f.
QImage sixPixels(QImage::Format format)
{
    // Filled as RGB32 and converted afterwards, because setPixel on an indexed image expects a
    // palette index instead of a colour.
    QImage image(3, 2, QImage::Format_RGB32);
    const QRgb colours[6] = {qRgb(1, 0, 0), qRgb(2, 0, 0), qRgb(3, 0, 0), qRgb(4, 0, 0), qRgb(5, 0, 0), qRgb(6, 0, 0)};
    for (int i = 0; i < 6; ++i) image.setPixel(i % 3, i / 3, colours[i]);
    return image.convertToFormat(format);
}

// Turns a picture into text, one letter per pixel and a slash after each row: red 1 is 'a', red 6
// is 'f', and the untouched picture reads "abc/def/". Colours are read through pixel(), so the
// result is the same for indexed and true-colour images.
std::string layout(const CxImage& image)
{
    std::string out;
    for (int y = 0; y < image.GetHeight(); ++y) {
        for (int x = 0; x < image.GetWidth(); ++x) out += char('a' + qRed(image.image().pixel(x, y)) - 1);
        out += '/';
    }
    return out;
}

TEST(ImageKitOperations, MirrorFlipRotateInEveryDepth)
{
    // Four bytes, three bytes and one byte per pixel. In the last two, rows of 3 pixels need
    // padding, which an operation must not mistake for pixels.
    for (QImage::Format format : {QImage::Format_RGB32, QImage::Format_BGR888, QImage::Format_Indexed8}) {
        SCOPED_TRACE(int(format));
        struct OpCase {
            bool (CxImage::*op)();
            const char* expected;
        };
        // In a turn to the right the left column, a above d, becomes the top row read from the
        // bottom up, hence "da".
        const OpCase ops[] = {
            {&CxImage::Mirror, "cba/fed/"},
            {&CxImage::Flip, "def/abc/"},
            {&CxImage::RotateRight, "da/eb/fc/"},
            {&CxImage::RotateLeft, "cf/be/ad/"},
        };
        for (const auto& c : ops) {
            CxImage image;
            image.SetImage(sixPixels(format), kImageBmp);
            // The two resolutions differ so that a swap is visible.
            image.SetXDPI(300);
            image.SetYDPI(150);
            ASSERT_TRUE((image.*c.op)());
            EXPECT_EQ(layout(image), c.expected);
            EXPECT_EQ(image.image().format(), format);
            // The picture starts 3 wide and 2 high, so a width of 2 can only come from a quarter
            // turn.
            if (image.GetWidth() == 2) EXPECT_EQ(image.GetXDPI(), 150);  // rotated: swapped
        }
    }
    CxImage empty;
    EXPECT_FALSE(empty.Mirror());
    EXPECT_FALSE(empty.RotateLeft());
    EXPECT_FALSE(empty.Negative());
}

TEST(ImageKitOperations, NegativeInvertsColoursNotPaletteIndices)
{
    CxImage indexed;
    ASSERT_TRUE(indexed.Create(4, 1, 8, kImageBmp));
    indexed.SetPaletteColor(0, qRgb(255, 255, 255));
    indexed.SetPaletteColor(1, qRgb(0, 10, 200));
    // Only the second pixel is set. The first is expected to be index 0 from Create, and so white.
    indexed.RowBits(0)[1] = 1;
    ASSERT_TRUE(indexed.Negative());
    EXPECT_EQ(indexed.image().pixel(0, 0), qRgb(0, 0, 0));
    // Each channel becomes 255 minus itself: 0, 10, 200 turn into 255, 245, 55. Inverting the
    // index instead would have pointed at another palette entry.
    EXPECT_EQ(indexed.image().pixel(1, 0), qRgb(255, 245, 55));

    CxImage rgb;
    QImage source(2, 1, QImage::Format_RGB32);
    source.fill(qRgb(10, 20, 30));
    rgb.SetImage(source, kImagePng);
    ASSERT_TRUE(rgb.Negative());
    EXPECT_EQ(rgb.image().pixel(1, 0), qRgb(245, 235, 225));
}

TEST(ImageKitOperations, AlphaRemovedCopyBlendsOntoWhite)
{
    QImage source(2, 1, QImage::Format_ARGB32);
    // The two extremes of blending: alpha 0 gives pure white whatever the colour, and alpha 255
    // leaves the blue as it was.
    source.setPixel(0, 0, qRgba(0, 0, 0, 0));
    source.setPixel(1, 0, qRgba(0, 0, 255, 255));
    CxImage image;
    image.SetImage(source, kImagePng);
    ASSERT_TRUE(image.AlphaIsValid());
    const CxImage flat = image.AlphaRemovedCopy();
    EXPECT_FALSE(flat.AlphaIsValid());
    EXPECT_EQ(flat.image().pixel(0, 0), qRgb(255, 255, 255));
    EXPECT_EQ(flat.image().pixel(1, 0), qRgb(0, 0, 255));
    EXPECT_TRUE(image.AlphaIsValid());  // the original keeps its alpha

    // Switching off the last flag drops the alpha channel; switching off the first keeps the size
    // but not the pixels.
    const CxImage noAlpha(image, true, true, false);
    EXPECT_FALSE(noAlpha.AlphaIsValid());
    const CxImage noPixels(image, false, true, true);
    EXPECT_EQ(noPixels.GetWidth(), 2);
    // The source pixel was opaque blue, so a plain 0, with the alpha byte zero too, shows that
    // nothing was copied.
    EXPECT_EQ(noPixels.image().pixel(1, 0), 0u);
}

TEST(ImageKitOperations, CreateRefusesEmptyAndAbsurdSizes)
{
    CxImage image;
    // 40000 x 40000 at 24 bits would take 4.8 GB. 70000 x 1 needs only about 210 KB, so a single
    // side has a limit of its own, apart from the total.
    for (auto [w, h] : {std::pair{0, 10}, std::pair{10, -1}, std::pair{40000, 40000}, std::pair{70000, 1}}) {
        EXPECT_FALSE(image.Create(w, h, 24, kImageBmp));
        EXPECT_EQ(image.GetLastError(), "Can't allocate memory");
        EXPECT_FALSE(image.IsValid());
    }
    // The same object is used again, so a refused Create must not spoil a later one.
    ASSERT_TRUE(image.Create(5, 3, 24, kImageBmp));
    EXPECT_EQ(image.GetBpp(), 24);
    EXPECT_EQ(image.GetEffWidth(), 16);  // 15 bytes rounded up to 4
    ASSERT_TRUE(image.Create(5, 3, 8, kImageBmp));
    EXPECT_EQ(image.GetNumColors(), 256);
}

TEST(ImageFormatTable, ExtensionsToTypes)
{
    // The types are written as plain numbers, so renumbering the constants makes this test fail.
    // Case is ignored, and extensions without a type give 0.
    const std::pair<const char*, int> cases[] = {
        {"bmp", 1},   {"gif", 2},  {"jpg", 3},  {"JPG", 3},  {"jpeg", 3}, {"png", 4},  {"ico", 5},  {"tif", 6},
        {"tiff", 6},  {"tga", 7},  {"pcx", 8},  {"wbmp", 9}, {"wmf", 10}, {"emf", 10}, {"jp2", 11}, {"j2k", 11},
        {"jpc", 12},  {"j2c", 12}, {"pgx", 13}, {"pnm", 14}, {"pgm", 14}, {"ppm", 14}, {"ras", 15}, {"djvu", 16},
        {"DjVu", 16}, {"cur", 0},  {"jbg", 0},  {"htm", 0},  {"", 0},
    };
    for (const auto& [extension, type] : cases) EXPECT_EQ(imageTypeFromExtension(extension), type) << extension;
    EXPECT_EQ(lowerExtension("/a.b/page.JPG"), "jpg");
    EXPECT_EQ(lowerExtension("/a.b/page"), "");  // a folder's dot is no extension
    EXPECT_EQ(lowerExtension("/a.b/c.d/page.Djvu"), "djvu");
    EXPECT_EQ(lowerExtension("page"), "");
}

TEST(ImageFormatTable, TheFourLookups)
{
    EXPECT_EQ(imagePatternOfType(3), "*.jpg;*.jpeg");
    EXPECT_EQ(imagePatternOfType(16), "*.DJVU");
    EXPECT_EQ(imagePatternOfType(0), "");
    // Type -1 stands for the combined row of all supported files. Only the first 12 characters are
    // compared, as the rest grows with the table.
    EXPECT_EQ(imagePatternOfType(-1).substr(0, 12), "*.bmp;*.gif;");

    // Rows: -1 1 2 3 4 5 6 7 8 9 10 11 12 13 15 16 14; row 10 is not writable.
    const int readable[] = {-1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14};
    // Without type 10 the later rows move up by one, so type 11 is at row 11 when reading but at
    // row 10 when writing. Callers must pass the same flag to both lookups.
    const int writable[] = {-1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 14};
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(imageFormatTypeAt(i, false), readable[i]);
        EXPECT_EQ(imageFormatPosition(readable[i], false), i);
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(imageFormatTypeAt(i, true), writable[i]);
        EXPECT_EQ(imageFormatPosition(writable[i], true), i);
    }
    // Past the last writable row. The -1 returned here is also the type of row 0, so a caller
    // cannot tell the two apart by the value alone.
    EXPECT_EQ(imageFormatTypeAt(16, true), -1);
    EXPECT_EQ(imageFormatTypeAt(-1, true), -1);
    EXPECT_EQ(imageFormatPosition(10, true), -1);
    EXPECT_EQ(imageFormatPosition(0, false), -1);

    const std::string filter = imageFormatFilter(true);
    // 16 writable rows, each with a description and a pattern that end in a NUL, make 32.
    EXPECT_EQ(std::count(filter.begin(), filter.end(), '\0'), 32);
    // The length is given because the text contains NULs, where a plain literal would end: 9 + 1 +
    // 5 + 1 = 16. Equal positions show that the pattern directly follows its description.
    EXPECT_EQ(filter.find(std::string("BMP files\0*.bmp\0", 16)), filter.find("BMP files"));
    EXPECT_EQ(filter.find("WMF EMF files"), std::string::npos);
    EXPECT_LT(filter.find("DJVU files"), filter.find("PNM files"));
    // The length 25 covers 13 + 1 + 11 characters and stops before the closing NUL.
    EXPECT_NE(imageFormatFilter(false).find(std::string("WMF EMF files\0*.wmf;*.emf\0", 25)), std::string::npos);

    EXPECT_EQ(imageFirstExtension(1), "bmp");
    EXPECT_EQ(imageFirstExtension(3), "jpg");
    EXPECT_EQ(imageFirstExtension(6), "tif");
    EXPECT_EQ(imageFirstExtension(9), "wbmp");
    // The spelling of the table is kept, so this one is in capitals, unlike the result of
    // lowerExtension.
    EXPECT_EQ(imageFirstExtension(16), "DJVU");
    EXPECT_EQ(imageFirstExtension(0), "");
}

}  // namespace
}  // namespace folivo
