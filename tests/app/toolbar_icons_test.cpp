// Every toolbar button of the window shows an icon that can be seen: drawn, not blank.
#include "tests/support/test_home.h"
#include "tests/support/qt_app.h"

#include "app/core/views/icons.h"
#include "app/main_frame.h"

#include <QAction>
#include <QImage>
#include <QToolBar>
#include <QWidgetAction>

#include <gtest/gtest.h>

using namespace folivo;

namespace {

// Whether the icon, drawn at `size`, has enough opaque pixels of more than one colour to be seen.
bool legible(const QIcon& icon, int size)
{
    if (icon.isNull()) return false;
    const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) return false;
    int opaque = 0;
    QRgb first = 0;
    bool varied = false;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) < 128) continue;
            if (opaque++ == 0)
                first = p;
            else if (qAbs(qGray(p) - qGray(first)) > 40)
                varied = true;
        }
    }
    // A glyph of a missing font and an empty frame are either blank or one flat colour. Counted
    // against the pixels drawn, which a screen of more than one device pixel a point multiplies.
    const int area = image.width() * image.height();
    return opaque >= area / 20 && (varied || opaque < area * 3 / 4);
}

}  // namespace

TEST(ToolbarIcons, EveryToolbarButtonHasALegibleIcon)
{
    test::ensureApp();
    CMainFrame frame;
    const QList<QToolBar*> bars = frame.findChildren<QToolBar*>();
    ASSERT_GE(bars.size(), 2);  // the main toolbar and the picture toolbar at least
    int buttons = 0;
    for (QToolBar* bar : bars) {
        for (QAction* a : bar->actions()) {
            if (a->isSeparator() || a->text().isEmpty() && a->toolTip().isEmpty()) continue;
            if (qobject_cast<QWidgetAction*>(a)) continue;  // the zoom list is a box, not a button
            ++buttons;
            EXPECT_TRUE(legible(a->icon(), 16))
                << bar->objectName().toStdString() << ": " << a->toolTip().toStdString();
        }
    }
    EXPECT_GE(buttons, 14 + 12);
}

// Our own icons are embedded, so they show on a machine with no icon theme at all.
TEST(ToolbarIcons, OwnIconsAndTheApplicationIconAreEmbedded)
{
    test::ensureApp();
    for (const char* name :
         {"download-all", "download-selected", "text-background-color", "pane-bar", "zoom-region", "pan", "negative"})
        EXPECT_TRUE(legible(icons::own(name), 16)) << name;
    EXPECT_TRUE(legible(icons::application(), 48));
}
