/*
 * Paints lists of text lines onto A5 pages with a QPainter over a QPdfWriter, after making sure
 * the application object that Qt's fonts need exists.
 */
#include "test_pdf.h"

#include <QApplication>
#include <QFont>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

namespace folivo::testing {

void ensureApplication()
{
    if (QCoreApplication::instance()) return;
    // QApplication keeps references to argc and argv, so they must outlive this call.
    static int argc = 1;
    static char name[] = "pdf_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

bool writeTextPdf(const QString& path, const std::vector<std::vector<TextLine>>& pages)
{
    ensureApplication();
    QPdfWriter writer(path);
    writer.setResolution(72);  // painter units are points
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A5), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    QPainter p;
    if (!p.begin(&writer)) return false;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // The writer starts on its first page, so two lists need one newPage.
        if (i > 0) writer.newPage();
        for (const TextLine& line : pages[i]) {
            QFont font(QStringLiteral("WenQuanYi Zen Hei"));
            // Drops any fraction: 10.5 becomes 10.
            font.setPixelSize(static_cast<int>(line.size));
            p.setFont(font);
            p.setPen(Qt::black);
            p.drawText(line.at, line.text);
        }
    }
    return p.end();
}

}  // namespace folivo::testing
