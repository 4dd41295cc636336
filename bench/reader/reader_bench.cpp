// Times what the page view waits for, against references, on one real-size page:
// - a DjVu page (photo and bitonal) rendered at fit-width for a 1600-pixel view, against
//   DjVuLibre's own ddjvu rendering the same page at the same size (its output to /dev/null, so
//   only its start-up is extra);
// - a 2550 x 3300 JPEG and PNG page decoded by the image kit, against a bare QImage load;
// and the peak memory the DjVu render adds, in copies of the rendered pixels.
// Usage: reader_bench [rounds]   (needs c44, cjb2 and ddjvu on the PATH)
#include "bench/support/scanner_noise.h"
#include "reader/image_kit.h"
#include "reader/ximage_djvu.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace folivo;

namespace {

constexpr int kPageWidth = 2551;
constexpr int kPageHeight = 3301;
constexpr int kViewWidth = 1600;

// Medians of `ours` and `ref`, run alternately so that a busy machine slows both alike.
std::pair<double, double> medianPairMs(int rounds, const std::function<void()>& ours, const std::function<void()>& ref)
{
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        ours();
        a.push_back(timer.nsecsElapsed() / 1e6);
        timer.restart();
        ref();
        b.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
}

double medianMs(int rounds, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

bool runTool(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(300000) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
        return false;
    }
    return true;
}

// A scanned-looking colour page: paper tone, a photo block of gradients and shapes, noise.
QImage photoPage(int w, int h)
{
    QImage page(w, h, QImage::Format_RGB32);
    page.fill(qRgb(236, 228, 210));
    QPainter p(&page);
    QRandomGenerator rng(7);
    QLinearGradient sky(0, 0, 0, h / 2);
    sky.setColorAt(0, QColor(40, 90, 170));
    sky.setColorAt(1, QColor(230, 200, 150));
    p.fillRect(QRect(150, 200, w - 300, h / 2), sky);
    for (int i = 0; i < 400; ++i) {
        p.setBrush(QColor(rng.bounded(256), rng.bounded(256), rng.bounded(256)));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPoint(rng.bounded(w), rng.bounded(h)), rng.bounded(8, 120), rng.bounded(8, 120));
    }
    p.end();
    folivo::bench::addScannerNoise(page, rng, 4);
    return page;
}

// A text page: lines of word-like runs of glyph-sized marks from a small alphabet of shapes.
QImage textPage(int w, int h)
{
    QImage page(w, h, QImage::Format_Mono);
    page.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    page.fill(0);
    QPainter p(&page);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0));
    QRandomGenerator rng(11);
    for (int y = 250; y < h - 250; y += 60) {
        int x = 200;
        while (x < w - 300) {
            const int letters = int(rng.bounded(2, 10));
            for (int i = 0; i < letters; ++i) {
                const int shape = int(rng.bounded(40));
                const int gw = 14 + shape % 9, gh = 26 + (shape % 3) * 8;
                p.drawRect(x, y + 34 - gh, gw, gh);
                p.fillRect(QRect(x + 4, y + 34 - gh + 6 + shape % 7, gw - 8, 5), Qt::color0);
                x += gw + 4;
            }
            x += 22;
        }
    }
    p.end();
    return page;
}

long peakKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

long currentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

// The child run: opens `file`, renders a thumbnail (so the page is decoded and the library's
// buffers exist), then reports what rendering at `scale` adds at its peak.
int peakRun(const char* file, double scale)
{
    CxImageDJVU page;
    if (!page.Decode(file) || !page.GetDjvuFromScale(0.05)) return 1;
    const long before = currentKb();
    resetPeak();
    page.GetDjvuFromScale(scale);
    const long peak = peakKb();
    const double pixelsKb = double(page.GetEffWidth()) * page.GetHeight() / 1024.0;
    std::printf("  peak memory of the render: +%ld KiB for %.0f KiB of pixels (%.2f copies beyond them)\n",
                peak - before, pixelsKb, (peak - before - pixelsKb) / pixelsKb);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--peak") return peakRun(argv[2], std::atof(argv[3]));
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    QTemporaryDir dir;
    const auto at = [&dir](const char* name) { return dir.filePath(QString::fromLatin1(name)); };

    std::printf("making the pages...\n");
    const QImage photo = photoPage(kPageWidth, kPageHeight);
    photo.save(at("photo.ppm"), "PPM");
    textPage(kPageWidth, kPageHeight).save(at("text.pbm"), "PBM");
    if (!runTool("c44", {at("photo.ppm"), at("photo.djvu")}) || !runTool("cjb2", {at("text.pbm"), at("text.djvu")}))
        return 1;
    const QImage raster = photo.copy(0, 0, 2550, 3300);
    raster.save(at("page.jpg"), "JPEG", 85);
    raster.save(at("page.png"), "PNG");

    const double scale = double(kViewWidth) / kPageWidth;
    const int renderW = int(kPageWidth * scale), renderH = int(kPageHeight * scale);
    const QString size = QStringLiteral("-size=%1x%2").arg(renderW).arg(renderH);
    std::printf("rounds %d, fit width %.4f -> %d x %d\n\n", rounds, scale, renderW, renderH);
    std::printf("%-34s %10s %10s %7s\n", "case", "ours ms", "ref ms", "ratio");

    struct DjvuCase {
        const char* name;
        const char* file;
        const char* format;
    };
    for (const DjvuCase& c : {DjvuCase{"DjVu photo page, open+render", "photo.djvu", "-format=ppm"},
                              DjvuCase{"DjVu bitonal page, open+render", "text.djvu", "-format=pgm"}}) {
        const std::string file = at(c.file).toStdString();
        const auto [ours, ref] = medianPairMs(
            rounds,
            [&] {
                CxImageDJVU page;
                if (!page.Decode(file.c_str()) || !page.GetDjvuFromScale(scale)) std::abort();
            },
            [&] {
                runTool("ddjvu", {c.format, "-aspect=no", size, at(c.file), "/dev/null"});
            });
        std::printf("%-34s %10.1f %10.1f %7.3f\n", c.name, ours, ref, ours / ref);

        // Peak memory in a fresh process, so that memory freed by the timing rounds does not
        // hide the render's own.
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--peak", at(c.file), QString::number(scale, 'g', 17)});
        child.waitForFinished(300000);
        std::printf("%s", child.readAllStandardOutput().constData());
        QProcess refRun;
        refRun.start("/usr/bin/time", {"-f", "%M", "ddjvu", c.format, "-aspect=no", size, at(c.file), at("out.pnm")});
        refRun.waitForFinished(300000);
        std::printf("  ddjvu's whole process peaks at %s KiB\n",
                    refRun.readAllStandardError().trimmed().split('\n').last().constData());
        CxImageDJVU page;
        page.Decode(file.c_str());
        const double renderOnly = medianMs(rounds, [&] { page.GetDjvuFromScale(scale); });
        std::printf("  render alone (zoom change): %.1f ms\n", renderOnly);
    }

    for (const auto& [name, file, type] : {std::tuple{"JPEG 2550x3300 decode", "page.jpg", int(kImageJpg)},
                                           std::tuple{"PNG 2550x3300 decode", "page.png", int(kImagePng)}}) {
        const std::string path = at(file).toStdString();
        const auto [ours, ref] = medianPairMs(
            rounds,
            [&] {
                CxImage image;
                if (!image.Load(path, type)) std::abort();
            },
            [&] {
                QImage image;
                if (!image.load(at(file))) std::abort();
            });
        std::printf("%-34s %10.1f %10.1f %7.3f\n", name, ours, ref, ours / ref);
    }
    return 0;
}
