// Page turns in the page view, measured against the bare work they cannot avoid:
//   DjVu page at fit width: UM_PAGE_SHOW until the first frame is painted, against ddjvu
//     rendering the page at that size (a process, start-up included) and against the adapter's
//     own decode and render in this process; and the memory the page holds once shown, against
//     its pixels (in a process of its own; needs c44);
//   JPEG page: UM_PAGE_SHOW until painted, against a bare QImage load;
//   text pages: UM_PAGE_SHOW until the web view has loaded the page, the first (Chromium cold)
//     and later ones.
// Median of several turns; each turn gets a fresh copy of the page, since the view deletes
// the file it was given.
//
// usage: pageview_bench PAGE.djvu PAGE.jpg PAGE.HTM [TURNS]   (taskset -c 0-2 for figures)
#include "bench/support/median.h"
#include "app/core/messages.h"
#include "bench/support/silent_prompts.h"
#include "reader/views/folivo_view.h"
#include "reader/ximage_djvu.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <malloc.h>

using namespace folivo;

namespace {

using folivo::bench::median;

long statusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (QByteArray line; !(line = status.readLine()).isEmpty();)
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    return -1;
}

double timeMs(const std::function<void()>& f)
{
    QElapsedTimer t;
    t.start();
    f();
    return double(t.nsecsElapsed()) / 1e6;
}

// The anonymous memory the process holds: what the allocator keeps free for later is handed back
// first, so that only memory in use counts.
long heldKb()
{
    malloc_trim(0);
    return statusKb("RssAnon:");
}

// The page view as the benchmark drives it, 1000 x 800 on screen, pages handed to it as the
// catalog view hands them: a fresh copy each time, since the view deletes the file it was given.
struct BenchView {
    BenchView()
    {
        view.resize(1000, 800);
        view.show();
        QApplication::processEvents();
    }
    QString freshCopy(const QString& from, const char* ext)
    {
        const QString to = dir.filePath(QStringLiteral("Vex%1.%2").arg(++copyNo).arg(ext));
        QFile::copy(from, to);
        return to;
    }
    void show(const QString& path, const char* title)
    {
        const QByteArray p = path.toUtf8();
        view.handle()->send(UM_PAGE_SHOW, reinterpret_cast<WParam>(p.constData()), reinterpret_cast<LParam>(title));
    }

    QTemporaryDir dir;
    bench::SilentPrompts prompts;
    CFolivoView view{nullptr, &prompts, nullptr, dir.filePath("config").toStdString()};
    int copyNo = 0;
};

}  // namespace

// The child run: what showing `djvu` at fit width adds to the memory the process holds, against
// the pixels shown. A page of its own shown first, a strip that renders to a few rows, loads what
// every page shares (DjVuLibre and its threads, the toolbar). Needs c44 on the PATH.
int memoryRun(const QString& djvu)
{
    BenchView b;
    QImage strip(2000, 16, QImage::Format_RGB32);
    strip.fill(qRgb(200, 180, 150));
    strip.save(b.dir.filePath("strip.ppm"), "PPM");
    if (QProcess::execute("c44", {b.dir.filePath("strip.ppm"), b.dir.filePath("strip.djvu")}) != 0) return 1;
    auto showPage = [&b](const QString& page) {
        b.show(b.freshCopy(page, "DJVU"), "Bench - DjVu");
        b.view.viewport()->repaint();
        QApplication::processEvents();
    };
    showPage(b.dir.filePath("strip.djvu"));
    const long before = heldKb();
    showPage(djvu);
    const long after = heldKb();
    const CxImage* shown = b.view.document().CurrentImage();
    const double pixelsKb = double(shown->GetEffWidth()) * shown->GetHeight() / 1024.0;
    std::printf("  memory the page holds        +%ld KiB for %.0f KiB of pixels shown (%.2fx)\n", after - before,
                pixelsKb, double(after - before) / pixelsKb);
    return 0;
}

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--memory") return memoryRun(QString::fromLocal8Bit(argv[2]));
    if (argc < 4) {
        std::fputs("usage: pageview_bench PAGE.djvu PAGE.jpg PAGE.HTM [TURNS]\n", stderr);
        return 2;
    }
    const QString djvu = QString::fromLocal8Bit(argv[1]), jpeg = QString::fromLocal8Bit(argv[2]),
                  htm = QString::fromLocal8Bit(argv[3]);
    const int turns = argc > 4 ? std::max(1, atoi(argv[4])) : 9;
    BenchView b;
    CFolivoView& view = b.view;

    // DjVu: the view fits the page to its width, so the bare renderings use that width too.
    std::vector<double> viewDjvu, bareDjvu, ddjvu;
    int width = 0, height = 0;
    for (int i = 0; i < turns; ++i) {
        const QString page = b.freshCopy(djvu, "DJVU");
        viewDjvu.push_back(timeMs([&] {
            b.show(page, "Bench - DjVu");
            view.viewport()->repaint();
        }));
        width = view.document().CurrentImage()->GetWidth();
        height = view.document().CurrentImage()->GetHeight();
        bareDjvu.push_back(timeMs([&] {
            CxImageDJVU bare;
            bare.Decode(djvu.toStdString().c_str());
            bare.GetDjvuFromScale(double(width) / double(bare.GetDjvuWidth()));
        }));
        ddjvu.push_back(timeMs([&] {
            QProcess::execute("ddjvu",
                              {"-format=ppm", QStringLiteral("-size=%1x%2").arg(width).arg(height), djvu, "/dev/null"});
        }));
    }
    std::printf("DjVu page at fit width %dx%d, median of %d:\n", width, height, turns);
    std::printf("  page view, show to painted   %8.2f ms\n", median(viewDjvu));
    std::printf("  adapter decode + render      %8.2f ms   (view / bare = %.2f)\n", median(bareDjvu),
                median(viewDjvu) / median(bareDjvu));
    std::printf("  ddjvu process at that size   %8.2f ms   (view / ddjvu = %.2f)\n", median(ddjvu),
                median(viewDjvu) / median(ddjvu));
    QProcess memory;
    memory.start(QCoreApplication::applicationFilePath(), {"--memory", djvu});
    memory.waitForFinished(300000);
    std::printf("%s", memory.readAllStandardOutput().constData());

    std::vector<double> viewJpeg, bareJpeg;
    for (int i = 0; i < turns; ++i) {
        const QString page = b.freshCopy(jpeg, "JPG");
        viewJpeg.push_back(timeMs([&] {
            b.show(page, "Bench - JPEG");
            view.viewport()->repaint();
        }));
        bareJpeg.push_back(timeMs([&] { QImage img(jpeg); }));
    }
    std::printf("JPEG page %dx%d, median of %d:\n", view.document().CurrentImage()->GetWidth(),
                view.document().CurrentImage()->GetHeight(), turns);
    std::printf("  page view, show to painted   %8.2f ms\n", median(viewJpeg));
    std::printf("  bare QImage load             %8.2f ms   (view / bare = %.2f)\n", median(bareJpeg),
                median(viewJpeg) / median(bareJpeg));

    // Text pages: loaded means the web view reported the load finished.
    QSignalSpy loaded(&view, &CFolivoView::textPageLoaded);
    auto textTurn = [&] {
        const QString page = b.freshCopy(htm, "HTM");
        return timeMs([&] {
            b.show(page, "Bench - Text");
            if (!loaded.wait(60000)) std::fputs("text page did not load\n", stderr);
        });
    };
    const double cold = textTurn();
    std::vector<double> later;
    for (int i = 0; i < turns; ++i) later.push_back(textTurn());
    std::printf("Text pages:\n  first (web engine cold)      %8.2f ms\n  later, median of %d          %8.2f ms\n", cold,
                turns, median(later));
    return 0;
}
