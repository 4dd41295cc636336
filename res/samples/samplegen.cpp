// Draws the page images of the sample books: a JPEG cover, a PNG plate, a TIFF map, the two
// pages that become DjVu pages (a colour PPM for c44 and a bitonal PBM for cjb2) and a PDF
// appendix with the book's search words. Everything is drawn here, so the repository holds no
// binary pages.
//
// usage: folivo-samplegen OUTDIR
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>

#include <cmath>
#include <cstdio>

namespace {

// Narrow UTF-8 bytes, as in the tables of names below, so each use goes through QString::fromUtf8
// before it reaches the painter.
const char* const kBookTitle = "江南草木志";

// drawTextBlock repeats the count of six by hand, as its loop bound and as its modulus; adding or
// removing a paragraph means changing both there.
const char* const kParagraphs[] = {
    "银杏 (ginkgo) 是极古老的树种，秋天叶色金黄，叶形如扇。寺院与书院前常见数百年的老树。",
    "香樟四季常青，枝叶有清香，旧时人家以樟木作箱，藏书藏衣不生蛀虫。",
    "桂花开在中秋前后，细小而香远。江南的巷子里，一株桂树可以香满半条街。",
    "梧桐叶大荫浓，夏日行人在树下歇脚。古人说凤凰非梧桐不栖。",
    "垂柳临水，春风一来便绿了堤岸。折柳送别，是诗里最常见的情景。",
    "腊梅在冬末开花，花色蜡黄，香气清冽，雪中尤见其好。",
};

// The size is in device pixels, not points, so text keeps its place in the fixed pixel layouts
// below; in the PDF the same unit is one dot of its resolution. Where the family is not installed
// Qt substitutes another, and line breaks may move.
QFont cjkFont(int pixels, bool bold = false)
{
    QFont f(QStringLiteral("WenQuanYi Zen Hei"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// A leaf of the ginkgo: a fan on a stalk.
void drawLeaf(QPainter& p, QPointF at, double size, double angle, QColor color)
{
    // Shift, rotation, pen and brush are undone by restore() at the end; otherwise each leaf would
    // be placed relative to the one before.
    p.save();
    p.translate(at);
    p.rotate(angle);
    QPainterPath fan;
    fan.moveTo(0, 0);
    // Qt counts arc angles in degrees counter-clockwise from three o'clock, so 50 plus a sweep of
    // 80 ends at 130, a wedge centred on straight up. arcTo joins the current point (0, 0) to the
    // arc's start, which gives the first straight edge; closeSubpath gives the second. The stalk
    // points down because y grows downward.
    fan.arcTo(QRectF(-size, -size, 2 * size, 2 * size), 50, 80);
    fan.closeSubpath();
    p.setPen(QPen(color.darker(140), size / 30));
    p.setBrush(color);
    p.drawPath(fan);
    p.drawLine(QPointF(0, 0), QPointF(0, size * 0.45));
    p.restore();
}

// Stacks paragraphs from index `first` until the area is full, wrapping round the table: first = 2
// gives 2, 3, 4, 5, 0, 1.
void drawTextBlock(QPainter& p, const QRect& area, int pixels, int first)
{
    p.setFont(cjkFont(pixels));
    QRect r = area;
    for (int i = 0; i < 6; ++i) {
        const QString text = QString::fromUtf8(kParagraphs[(first + i) % 6]);
        // Measured with the same rectangle and flags as the drawing, so the height matches the
        // lines really drawn. Moving just the top edge then leaves the bottom of the area fixed,
        // with a gap of about one character between paragraphs.
        QRect used = p.boundingRect(r, Qt::TextWordWrap, text);
        p.drawText(r, Qt::TextWordWrap, text);
        r.setTop(used.bottom() + pixels);
        if (r.top() > area.bottom()) break;
    }
}

// A negative quality leaves the writer's own default. The format is passed explicitly.
bool save(const QImage& img, const QString& path, const char* format, int quality = -1)
{
    QImageWriter writer(path, format);
    if (quality >= 0) writer.setQuality(quality);
    writer.setCompression(1);  // LZW for TIFF; ignored by the other formats
    if (writer.write(img)) return true;
    std::fprintf(stderr, "folivo-samplegen: cannot write %s\n", qPrintable(path));
    return false;
}

QImage cover()
{
    QImage img(1240, 1754, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, img.height());
    g.setColorAt(0, QColor(250, 243, 222));
    g.setColorAt(1, QColor(214, 196, 150));
    p.fillRect(img.rect(), g);
    for (int i = 0; i < 40; ++i) {
        // A spiral: each leaf turns 2.39996 radians (about 137.5 degrees) further and sits 9
        // pixels further out, from radius 60 to 411.
        const double a = i * 2.39996;
        const QPointF c(620 + std::cos(a) * (60 + i * 9), 900 + std::sin(a) * (60 + i * 9));
        drawLeaf(p, c, 70 + (i % 5) * 8, i * 37.0, QColor::fromHsv(40 + (i * 3) % 30, 200, 230));
    }
    p.setPen(QColor(90, 50, 20));
    p.setFont(cjkFont(120, true));
    p.drawText(QRect(0, 150, img.width(), 200), Qt::AlignCenter, QString::fromUtf8(kBookTitle));
    p.setFont(cjkFont(44));
    p.drawText(QRect(0, 1500, img.width(), 80), Qt::AlignCenter, QStringLiteral("Folivo 样书 · 第一卷"));
    return img;
}

QImage plate()
{
    QImage img(900, 1200, QImage::Format_RGB32);
    img.fill(QColor(245, 245, 238));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // A tree: trunk and a crown of leaves.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(110, 75, 40));
    p.drawRect(425, 600, 50, 450);
    for (int i = 0; i < 120; ++i) {
        // The radius jumps about between 40 and 299 (i = 10 gives 40 + 370 % 260 = 150), which
        // scatters the crown. The trunk is drawn first, so leaves cover it where they overlap.
        const double a = i * 0.7, r = 40 + (i * 37) % 260;
        drawLeaf(p, QPointF(450 + std::cos(a) * r, 450 + std::sin(a) * r * 0.8), 45, i * 23.0,
                 QColor::fromHsv(70 + (i * 7) % 50, 180, 150 + (i * 13) % 90));
    }
    p.setPen(QColor(40, 40, 40));
    p.setFont(cjkFont(40));
    p.drawText(QRect(0, 1090, img.width(), 80), Qt::AlignCenter, QStringLiteral("图一  书院前的银杏"));
    return img;
}

QImage map()
{
    QImage img(1200, 900, QImage::Format_RGB32);
    img.fill(QColor(232, 238, 226));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath river;
    river.moveTo(0, 700);
    river.cubicTo(300, 500, 700, 850, 1200, 300);
    p.setPen(QPen(QColor(90, 140, 200), 40, Qt::SolidLine, Qt::RoundCap));
    // Stroked while the painter still has no brush; with one set, the area between the curve and
    // its chord would be filled too.
    p.drawPath(river);
    p.setPen(QPen(QColor(120, 120, 120), 3, Qt::DashLine));
    p.drawLine(100, 100, 1100, 820);
    const struct {
        int x, y;
        const char* name;
    } places[] = {{200, 220, "书院"}, {560, 420, "古桥"}, {900, 180, "樟园"}, {850, 700, "柳堤"}};
    p.setFont(cjkFont(36));
    for (const auto& pl : places) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(200, 60, 40));
        p.drawEllipse(QPoint(pl.x, pl.y), 14, 14);
        // Text is drawn with the pen, so the NoPen used for the discs has to be replaced before
        // each label.
        p.setPen(QColor(30, 30, 30));
        p.drawText(pl.x + 24, pl.y + 12, QString::fromUtf8(pl.name));
    }
    p.setFont(cjkFont(48, true));
    p.drawText(QRect(0, 20, img.width(), 70), Qt::AlignCenter, QStringLiteral("图二  草木分布图"));
    return img;
}

QImage textPage(bool colour, int first)
{
    QImage img(1275, 1650, QImage::Format_RGB32);
    img.fill(colour ? QColor(252, 248, 236) : QColor(Qt::white));
    QPainter p(&img);
    // Smoothing is turned off for the bitonal page, so that its edges hold few greys for the later
    // reduction to black and white to decide on.
    p.setRenderHint(QPainter::Antialiasing, colour);
    p.setRenderHint(QPainter::TextAntialiasing, colour);
    p.setPen(colour ? QColor(150, 40, 30) : QColor(Qt::black));
    p.setFont(cjkFont(64, true));
    p.drawText(QRect(0, 110, img.width(), 100), Qt::AlignCenter,
               colour ? QStringLiteral("第一章  银杏") : QStringLiteral("第二章  樟与桂"));
    p.setPen(Qt::black);
    drawTextBlock(p, QRect(150, 300, 975, 1050), 42, first);
    if (colour) drawLeaf(p, QPointF(1080, 1450), 120, -20, QColor(235, 190, 40));
    p.setFont(cjkFont(30));
    p.drawText(QRect(0, 1550, img.width(), 50), Qt::AlignCenter, QString::number(first + 1));
    return img;
}

bool appendixPdf(const QString& path)
{
    QPdfWriter pdf(path);
    pdf.setPageSize(QPageSize(QPageSize::A4));
    // Set before painting begins, since all coordinates below are in these dots: 54 pixels of text
    // are 54/300 inch, about 13 points.
    pdf.setResolution(300);
    pdf.setTitle(QStringLiteral("附录"));
    QPainter p;
    if (!p.begin(&pdf)) return false;
    p.setFont(cjkFont(90, true));
    p.drawText(QRect(0, 200, pdf.width(), 160), Qt::AlignCenter, QStringLiteral("附录  树名对照"));
    p.setFont(cjkFont(54));
    const char* const rows[] = {"银杏  ginkgo  Ginkgo biloba",         "香樟  camphor  Cinnamomum camphora",
                                "桂花  osmanthus  Osmanthus fragrans", "梧桐  parasol  Firmiana simplex",
                                "垂柳  willow  Salix babylonica",      "腊梅  wintersweet  Chimonanthus praecox"};
    int y = 500;
    for (const char* row : rows) {
        p.drawText(250, y, QString::fromUtf8(row));
        y += 110;
    }
    // Six rows from 500 in steps of 110 leave y at 1160, so this paragraph starts at 1240.
    p.drawText(QRect(250, y + 80, pdf.width() - 500, 600), Qt::TextWordWrap,
               QStringLiteral("The ginkgo is the oldest of these trees; a ginkgo leaf is drawn on the cover."));
    return p.end();
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before the application object, which picks its platform plugin when constructed.
    // Offscreen lets the tool run without a display while fonts still work.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: folivo-samplegen OUTDIR\n", stderr);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    bool ok = save(cover(), out + "/cover.jpg", "JPEG", 85);
    // The call stands left of `&& ok`, so each image is attempted even after an earlier one
    // failed.
    ok = save(plate(), out + "/plate.png", "PNG") && ok;
    ok = save(map(), out + "/map.tif", "TIFF") && ok;
    ok = save(textPage(true, 0), out + "/chapter1.ppm", "PPM") && ok;
    // ThresholdDither turns each pixel black or white by its own brightness, without the dot
    // patterns other dithers would add around letters.
    ok = save(textPage(false, 2).convertToFormat(QImage::Format_Mono, Qt::ThresholdDither), out + "/chapter2.pbm",
              "PBM") &&
         ok;
    ok = appendixPdf(out + "/appendix.pdf") && ok;
    return ok ? 0 : 1;
}
