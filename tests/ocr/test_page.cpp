/*
 * Draws lines of text into an image with Qt and saves it for the OCR tests. A call to renderPage
 * first makes sure a Qt GUI application exists, because the font database needs one, and then
 * looks up the font family, which is kept for later calls.
 */
#include "test_page.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>

namespace ocrtest {

namespace {

const char kCjkFontFile[] = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

void ensureApplication()
{
    if (QGuiApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QGuiApplication holds on to argc and argv, so they must outlive this function.
    static int argc = 1;
    static char name[] = "ocr_tests";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);  // lives as long as the test program
}

QString cjkFamily()
{
    // Loaded once; a failed load is remembered too, as an empty name.
    static QString family = [] {
        int id = QFontDatabase::addApplicationFont(kCjkFontFile);
        QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.first();
    }();
    return family;
}

}  // namespace

bool renderPage(const std::string& path, const std::vector<std::string>& lines)
{
    ensureApplication();
    QString family = cjkFamily();
    if (family.isEmpty()) return false;
    constexpr int kLineHeight = 100;
    // Two lines give a height of 260, with baselines at 90 and 190.
    QImage image(1400, 60 + kLineHeight * static_cast<int>(lines.size()), QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The scope ends the painter before the image is saved.
        QPainter painter(&image);
        QFont font(family);
        font.setPixelSize(44);
        painter.setFont(font);
        painter.setPen(Qt::black);
        int y = 90;
        for (const std::string& line : lines) {
            painter.drawText(40, y, QString::fromStdString(line));
            y += kLineHeight;
        }
    }
    return image.save(QString::fromStdString(path));
}

bool renderStandardPage(const std::string& path)
{
    return renderPage(path, {kEnglishLine, kChineseLine});
}

}  // namespace ocrtest
