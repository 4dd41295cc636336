// Next-page turns with the next page prepared, against the same turns with preparing switched
// off, in one run, through the real catalog view and page view (offscreen): the time from the
// click on the next row of the catalog to the page view's first paint of that page.
//   local book of colour DjVu pages (2550 x 3300), fitted to the width;
//   local book of JPEG pages (2550 x 3300), fitted to the width;
//   remote book of the same DjVu pages from folivo-server --delay 200, a page every 3 s;
//   and on the local DjVu book, a jump over the next page while that page is being prepared.
// Before each turn the reader "reads" for a while (the event loop runs): LOCAL_GAP ms on the
// local books, REMOTE_GAP ms on the remote one.
//
//   prepare_bench [PAGES] [LOCAL_GAP] [REMOTE_GAP]    (needs c44; QT_QPA_PLATFORM=offscreen
//                                                      is set when unset)
// PREPARE_BENCH_SHOTS=FOLDER saves what the last turn of each reading painted.
#include "bench/support/median.h"
#include "bench/support/scanner_noise.h"
#include "app/core/app_state.h"
#include "app/core/messages.h"
#include "bench/support/silent_prompts.h"
#include "reader/views/folivo_view.h"
#include "store/open_book.h"
#include "store/page_prepare.h"
#include "store/views/catalog_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace folivo;

namespace {

using folivo::bench::median;

constexpr int kWidth = 2550, kHeight = 3300;

// A scanned colour page: a tinted paper with soft blotches, lines of "text" and a picture, a
// different one for each seed.
QImage colourPage(int seed)
{
    QImage img(kWidth, kHeight, QImage::Format_RGB32);
    QRandomGenerator rng(static_cast<quint32>(seed) * 7919u + 1);
    img.fill(QColor(240 - seed % 7 * 3, 232, 214));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 60; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(rng.bounded(256), rng.bounded(256), rng.bounded(256), 40));
        p.drawEllipse(QPoint(rng.bounded(kWidth), rng.bounded(kHeight)), 80 + rng.bounded(400), 80 + rng.bounded(400));
    }
    p.setBrush(QColor(30, 30, 40));
    for (int y = 300; y < kHeight - 300; y += 60)
        for (int x = 200; x < kWidth - 200;) {
            const int w = 30 + rng.bounded(180);
            p.drawRect(x, y, std::min(w, kWidth - 200 - x), 28);
            x += w + 25;
        }
    QLinearGradient g(400, 900, 2100, 1900);
    g.setColorAt(0, QColor(rng.bounded(256), 90, 40));
    g.setColorAt(1, QColor(20, 110, rng.bounded(256)));
    p.fillRect(400, 900, 1700, 1000, g);
    p.end();
    folivo::bench::addScannerNoise(img, rng, 8);
    return img;
}

bool packBook(const QString& dir, const QStringList& pages, const QString& book)
{
    QJsonObject m;
    m["version"] = 0x0300;
    m["bookId"] = "BENCH";
    m["bookNumber"] = 1;
    m["title"] = "bench";
    m["flags"] = 0x04;
    QJsonArray entries;
    for (int i = 0; i < pages.size(); ++i) {
        QJsonObject e;
        e["level"] = 1;
        e["title"] = QStringLiteral("Page %1").arg(i + 1);
        e["flags"] = 3;
        e["present"] = 1;
        e["image"] = pages[i];
        entries.append(e);
    }
    m["entries"] = entries;
    QFile f(dir + "/manifest.json");
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(QJsonDocument(m).toJson());
    f.close();
    return QProcess::execute(QStringLiteral(FOLIVO_BIN_DIR "/folivo-book"),
                             {"pack", dir + "/manifest.json", "-o", book}) == 0;
}

// Notes which page file the page view had on screen when it was last painted. A filter sees
// the paint before the view paints: the time is taken when the event loop comes back.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(CFolivoView& view) : view_(view) {}
    QString paintedFile;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) paintedFile = view_.currentFile();
        return false;
    }

private:
    CFolivoView& view_;
};

struct Reader {
    QApplication& app;
    CCatalogView& catalog;
    CFolivoView& page;
    PaintWatch& watch;
    int books = 0;

    void wait(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) app.processEvents(QEventLoop::AllEvents, 5);
    }
    // Click on row `index`; ms until the page view painted the new page (-1: it never came).
    double turnTo(int index)
    {
        const QModelIndex item = catalog.itemOf(index);
        catalog.scrollTo(item);
        app.processEvents();
        const QString before = page.currentFile();
        watch.paintedFile.clear();
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(catalog.viewport(), Qt::LeftButton, {}, catalog.visualRect(item).center());
        while (clock.elapsed() < 20000) {
            app.processEvents(QEventLoop::AllEvents, 1);
            const QString now = page.currentFile();
            if (now != before && !now.isEmpty() && watch.paintedFile == now) return double(clock.nsecsElapsed()) / 1e6;
        }
        const bool shown = page.currentFile() != before;
        std::fprintf(stderr, "turn to row %d: %s\n", index, shown ? "shown, never painted" : "never shown");
        return -1;
    }
    bool openAndWait(const std::function<void()>& open)
    {
        open();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 60000) {
            app.processEvents(QEventLoop::AllEvents, 5);
            if (catalog.book().rowsShown() && catalog.book().statusText() == QString::fromUtf8("完成")) return true;
        }
        return false;
    }
    // Opens the book, shows page 1, then turns page after page with `gap` ms of reading before
    // each turn. The turn times.
    std::vector<double> read(const std::function<void()>& open, bool prepare, int pages, int gap)
    {
        catalog.book().closeBook();
        wait(100);
        if (!openAndWait(open)) {
            std::fputs("the book did not open\n", stderr);
            return {};
        }
        catalog.book().preparer().setEnabled(prepare);
        std::vector<double> turns;
        if (turnTo(0) < 0) return {};
        for (int i = 1; i < pages; ++i) {
            wait(gap);
            const double ms = turnTo(i);
            if (ms < 0) break;  // said why; the rest would fail the same way
            turns.push_back(ms);
        }
        // What the last turn painted, to look at: PREPARE_BENCH_SHOTS=FOLDER.
        if (const char* shots = std::getenv("PREPARE_BENCH_SHOTS"))
            page.viewport()->grab().save(
                QStringLiteral("%1/%2-%3.png").arg(shots).arg(++books).arg(prepare ? "on" : "off"));
        return turns;
    }
    // Jumps over a page just after a turn, while the page after the turn is being prepared:
    // what preparing costs the page the user asked for instead.
    std::vector<double> jumps(const std::function<void()>& open, bool prepare, int pages, int gap)
    {
        catalog.book().closeBook();
        wait(100);
        if (!openAndWait(open)) return {};
        catalog.book().preparer().setEnabled(prepare);
        std::vector<double> out;
        if (turnTo(0) < 0) return {};
        for (int i = 1; i + 2 < pages; i += 3) {
            wait(gap);
            if (turnTo(i) < 0) break;
            wait(30);
            const double ms = turnTo(i + 2);
            if (ms < 0) break;
            out.push_back(ms);
        }
        return out;
    }
};

void report(const char* what, const std::vector<double>& off, const std::vector<double>& on, double target)
{
    auto line = [](const char* mode, const std::vector<double>& v) {
        std::printf("  %-18s median %8.1f ms   max %8.1f ms   turns:", mode, median(v),
                    v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
        for (double t : v) std::printf(" %.0f", t);
        std::printf("\n");
    };
    std::printf("%s\n", what);
    line("preparing off", off);
    line("preparing on", on);
    const double m = median(on);
    std::printf("  prepared turn median %.1f ms: %s the %.0f ms target; %.1fx faster than off\n", m,
                m < target ? "within" : "OVER", target, m > 0 ? median(off) / m : 0.0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int pages = argc > 1 ? std::max(3, std::atoi(argv[1])) : 8;
    const int localGap = argc > 2 ? std::atoi(argv[2]) : 1500;
    const int remoteGap = argc > 3 ? std::atoi(argv[3]) : 3000;

    QTemporaryDir dir;
    setenv("TMPDIR", qPrintable(dir.path()), 1);
    const QString djvuDir = dir.filePath("djvu"), jpegDir = dir.filePath("jpeg"), serverDir = dir.filePath("server");
    for (const QString& d : {djvuDir, jpegDir, serverDir}) QDir().mkpath(d);
    std::printf("making %d colour pages of %dx%d...\n", pages, kWidth, kHeight);
    std::fflush(stdout);
    QStringList djvuPages, jpegPages;
    for (int i = 0; i < pages; ++i) {
        const QImage img = colourPage(i);
        const QString name = QStringLiteral("p%1").arg(i);
        img.save(djvuDir + "/" + name + ".ppm", "PPM");
        if (QProcess::execute("c44", {djvuDir + "/" + name + ".ppm", djvuDir + "/" + name + ".djvu"}) != 0) {
            std::fputs("c44 (djvulibre-bin) is needed\n", stderr);
            return 1;
        }
        QFile::remove(djvuDir + "/" + name + ".ppm");
        img.save(jpegDir + "/" + name + ".jpg", "JPEG", 85);
        djvuPages << name + ".djvu";
        jpegPages << name + ".jpg";
    }
    const QString djvuBook = dir.filePath("djvu.QVB"), jpegBook = dir.filePath("jpeg.QVB");
    if (!packBook(djvuDir, djvuPages, djvuBook) || !packBook(jpegDir, jpegPages, jpegBook) ||
        !QFile::copy(djvuBook, serverDir + "/book.QVB")) {
        std::fputs("folivo-book could not pack the books\n", stderr);
        return 1;
    }

    QProcess server;
    server.start(QStringLiteral(FOLIVO_BIN_DIR "/folivo-server"),
                 {"--root", serverDir, "--port", "0", "--delay", "200"});
    if (!server.waitForReadyRead(10000)) {
        std::fputs("folivo-server did not start\n", stderr);
        return 1;
    }
    const QString listening = QString::fromUtf8(server.readLine()).trimmed();
    const int port = listening.section(':', -1).remove('/').toInt();
    setSessionUserId("BENCHSESSION");

    bench::SilentPrompts prompts;
    CFolivoView page(nullptr, &prompts, nullptr, dir.filePath("config").toStdString());
    page.resize(1000, 800);
    page.show();
    PaintWatch watch(page);
    page.viewport()->installEventFilter(&watch);
    CatalogHost host;
    CCatalogView catalog(host);
    catalog.resize(300, 800);
    catalog.show();
    app.processEvents();
    Reader reader{app, catalog, page, watch};

    auto local = [&](const QString& path) {
        return [&catalog, p = path.toStdString()] {
            catalog.handle()->send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(p.c_str()));
        };
    };
    const std::string address = "127.0.0.1:" + std::to_string(port) + "/cgi/Reader.dll?SendTree?PAGE=BENCH-1-1";
    auto remote = [&] { catalog.handle()->send(UM_BOOK_OPEN, reinterpret_cast<WParam>(address.c_str()), 0); };

    std::printf("page view 1000x800, fit width; %d pages a book, %d turns; reading %d ms (local), %d ms (remote)\n\n",
                pages, pages - 1, localGap, remoteGap);
    const auto djvuOff = reader.read(local(djvuBook), false, pages, localGap);
    const auto djvuOn = reader.read(local(djvuBook), true, pages, localGap);
    report("local book, colour DjVu pages:", djvuOff, djvuOn, 50);
    const auto jumpOff = reader.jumps(local(djvuBook), false, pages, localGap);
    const auto jumpOn = reader.jumps(local(djvuBook), true, pages, localGap);
    std::printf("  a jump over the next page 30 ms after a turn (the next page in work), ms:\n"
                "    preparing off %.1f, on %.1f (median; turns:",
                median(jumpOff), median(jumpOn));
    for (double t : jumpOff) std::printf(" %.0f", t);
    std::printf(" /");
    for (double t : jumpOn) std::printf(" %.0f", t);
    std::printf(")\n");
    const auto jpegOff = reader.read(local(jpegBook), false, pages, localGap);
    const auto jpegOn = reader.read(local(jpegBook), true, pages, localGap);
    report("local book, JPEG pages:", jpegOff, jpegOn, 50);
    const auto remoteOff = reader.read(remote, false, pages, remoteGap);
    const auto remoteOn = reader.read(remote, true, pages, remoteGap);
    report("remote book, colour DjVu pages, folivo-server --delay 200:", remoteOff, remoteOn, 100);

    catalog.book().closeBook();
    server.terminate();
    server.waitForFinished(5000);
    return 0;
}
