// Shows a PDF in the page viewer with Quisk loaded and saves what the view shows as PNG files:
// PREFIX-1-open.png, PREFIX-2-scrolled.png, PREFIX-3-zoomed.png, PREFIX-4-page2.png. The search
// text is published in the shared block first, as the catalog view does when a book opens.
//
// usage: pdfview_shot PREFIX [file.pdf "search text"]
//   (terms separated by "|"; without a file it makes a two-page sample with Chinese and Latin)
// Runs offscreen unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QScrollBar>
#include <QTemporaryDir>

#include <cstdio>
#include <string>

#include "app/core/book_buffer.h"
#include "app/core/gbk.h"
#include "pdfplugin/views/pdf_page_view.h"
#include "test_pdf.h"

using namespace folivo;

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: pdfview_shot PREFIX [file.pdf \"term|term\"]\n");
        return 2;
    }
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString prefix = QString::fromLocal8Bit(argv[1]);
    QTemporaryDir tmp;
    QString file;
    QString terms;
    if (argc == 4) {
        file = QString::fromLocal8Bit(argv[2]);
        terms = QString::fromLocal8Bit(argv[3]);
    } else {
        file = tmp.filePath("sample.pdf");
        testing::writeTextPdf(file, {{{QPointF(40, 60), QStringLiteral("Folivo reads scanned books"), 16},
                                      {QPointF(40, 100), QStringLiteral("数字图书馆的扫描图书与全文检索"), 16},
                                      {QPointF(40, 140), QStringLiteral("ｆｕｌｌ－ｗｉｄｔｈ letters: ＳＣＡＮ"), 16},
                                      {QPointF(40, 180), QStringLiteral("Another line without the terms"), 16}},
                                     {{QPointF(80, 220), QStringLiteral("第二页：图书馆 and scanner"), 16}}});
        terms = QStringLiteral("图 书馆|scan");
    }
    // Publish like the catalog view, in a block of our own so a running reader is not disturbed.
    qputenv("FOLIVO_SHM_TAG", "shot_" + QByteArray::number(getpid()));
    std::string text = utf8ToGbk(terms.toStdString());
    for (char& c : text)
        if (c == '|') c = '\x01';
    BookBuffer block;
    if (!block.publish(text)) {
        std::fprintf(stderr, "cannot publish the search text\n");
        return 1;
    }

    pdf::PdfPageView view;
    view.resize(720, 560);
    view.show();
    QApplication::processEvents();
    auto save = [&](const char* step) {
        QApplication::processEvents();
        const QString out = prefix + "-" + step + ".png";
        const bool ok = view.grab().save(out);
        std::printf("%s %s (page %d, zoom %.2f)\n", ok ? "saved" : "FAILED", qPrintable(out), view.currentPage() + 1,
                    view.zoom());
        return ok;
    };
    if (!view.openFile(file)) {
        std::fprintf(stderr, "%s\n", qPrintable(view.errorText()));
        BookBuffer::unlink();
        return 1;
    }
    bool ok = save("1-open");
    view.verticalScrollBar()->setValue(60);  // outlines keep their place in the view
    ok = save("2-scrolled") && ok;
    view.setZoom(view.zoom() * 1.4);
    ok = save("3-zoomed") && ok;
    if (view.pageCount() > 1) {
        view.setPage(1);
        ok = save("4-page2") && ok;
    }
    BookBuffer::unlink();
    return ok ? 0 : 1;
}
