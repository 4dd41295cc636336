// Measures, in one run:
//  - rendering page 1 of a PDF at a fit-width size through our document class, against Poppler's
//    own pdftoppm making the same size of image (both open the file and render; pdftoppm also
//    writes its PPM). Target: ours within 1.1 of pdftoppm.
//  - the search on a page of about 2,000 words: the search alone (normalise and match), the
//    whole Quisk search through the host as it runs on a zoom or size change, and Poppler's
//    word extraction that the first search on a page pays once. Target: well under 16 ms.
//
// usage: pdf_bench [file.pdf] [width]   (without a file it makes a 2,000-word page)
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/book_buffer.h"
#include "app/core/gbk.h"
#include "pdfplugin/pdf_document.h"
#include "pdfplugin/plugin_host.h"
#include "pdfplugin/quisk_search.h"
#include "test_pdf.h"

using namespace folivo;

namespace {

template <typename F>
double medianMs(int runs, F f)
{
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        f();
        t.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// An A5 page of small text, 73 lines of Latin words and Chinese characters: about 2,000 words as
// the word finder counts them (each Chinese character is a word).
bool makeWordPage(const QString& path)
{
    const QStringList latin = {"scanned", "books", "library", "reader", "page", "text", "search", "of", "the", "and"};
    const QStringList chinese = {"图书馆", "数字", "扫描", "阅读"};
    std::vector<testing::TextLine> lines;
    int n = 0;
    for (int row = 0; row < 73; ++row) {
        QString line;
        for (int w = 0; w < 22; ++w, ++n) line += (n % 5 == 4 ? chinese[n % 4] : latin[n % 10]) + " ";
        lines.push_back({QPointF(20, 25 + row * 7.6), line, 6});
    }
    return testing::writeTextPdf(path, {lines});
}

class FixedView : public pdf::HostPageView {
public:
    int currentPage() const override { return 0; }
    QTransform pageToDevice() const override { return QTransform(2, 0, 0, 2, 8, 8); }
    void invalidateDevice(const QRect&) override {}
    void showBusyCursor() override {}
};

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    QTemporaryDir tmp;
    QString file = argc > 1 ? QString::fromLocal8Bit(argv[1]) : tmp.filePath("words.pdf");
    const int width = argc > 2 ? std::atoi(argv[2]) : 1240;
    if (argc <= 1 && !makeWordPage(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return 1;
    }

    // ---- rendering ----
    const int runs = 15;
    std::unique_ptr<pdf::PdfDocument> doc = pdf::PdfDocument::open(file);
    if (!doc) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(file));
        return 1;
    }
    const double scale = width / doc->pageSize(0).width();
    QSize ourSize;
    const double ours = medianMs(runs, [&] {
        auto d = pdf::PdfDocument::open(file);
        ourSize = d->render(0, scale).size();
    });
    const double renderOnly = medianMs(runs, [&] { doc->render(0, scale); });
    const QString prefix = tmp.filePath("ppm");
    bool toolOk = true;
    const double tool = medianMs(runs, [&] {
        toolOk = toolOk && QProcess::execute("pdftoppm", {"-f", "1", "-l", "1", "-scale-to-x", QString::number(width),
                                                          "-scale-to-y", "-1", file, prefix}) == 0;
    });
    // pdftoppm's own fixed costs (process start, opening the file) at a tiny size, for reading
    // the comparison: the rest of its time is rendering and writing the image.
    const double toolFixed = medianMs(runs, [&] {
        QProcess::execute("pdftoppm", {"-f", "1", "-l", "1", "-scale-to-x", "8", "-scale-to-y", "-1", file, prefix});
    });
    std::printf("page %.0fx%.0f pt rendered at %dx%d px (%d runs, medians)\n", doc->pageSize(0).width(),
                doc->pageSize(0).height(), ourSize.width(), ourSize.height(), runs);
    std::printf("  ours: open + render        %8.2f ms   (render alone %.2f ms)\n", ours, renderOnly);
    if (toolOk)
        std::printf("  pdftoppm, same size        %8.2f ms   ratio ours/pdftoppm = %.2f (target <= 1.10)\n"
                    "  pdftoppm at 8 px wide      %8.2f ms   (its start-up and file opening)\n",
                    tool, ours / tool, toolFixed);
    else
        std::printf("  pdftoppm failed or is missing\n");

    // ---- search ----
    const std::vector<pdf::PdfWord>& words = doc->words(0);
    std::vector<std::string> raw;
    for (const pdf::PdfWord& w : words) raw.push_back(w.text);
    const std::string searchText = utf8ToGbk("图书馆\x01SCANNED\x01readerpage");
    const double engine = medianMs(200, [&] {
        std::vector<std::string> norm;
        norm.reserve(raw.size());
        for (const std::string& w : raw) norm.push_back(quisk::normaliseWord(w));
        auto found = quisk::matchTerms(quisk::splitTerms(quisk::removeSpaces(searchText)), norm);
        if (found.empty()) std::abort();
    });
    const double extract = medianMs(runs, [&] {
        auto d = pdf::PdfDocument::open(file);
        d->words(0);
    });

    setenv("FOLIVO_SHM_TAG", ("bench_" + std::to_string(getpid())).c_str(), 1);
    BookBuffer block;
    block.publish(searchText);
    pdf::PluginHost& host = pdf::PluginHost::instance();
    host.start(QCoreApplication::applicationDirPath() + "/plugins");
    FixedView view;
    PkAvDoc avDoc = host.addDocument(doc.get(), &view);
    host.notifyDocumentOpened(avDoc);  // Quisk reads the block and searches once
    const double quiskSearch = medianMs(200, [&] { host.notifyPageViewChanged(&view, PK_CHANGE_ZOOM); });
    host.removeDocument(avDoc);
    BookBuffer::unlink();

    std::printf("search on a page of %zu words (plug-ins: %s)\n", words.size(), qPrintable(host.plugins().join(",")));
    std::printf("  normalise + match only     %8.3f ms\n", engine);
    std::printf("  Quisk search via the host  %8.3f ms   (on page, zoom or size change; target << 16 ms)\n",
                quiskSearch);
    std::printf("  Poppler word extraction    %8.3f ms   (open + words, once per page shown)\n", extract);
    return 0;
}
