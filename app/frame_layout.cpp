#include "frame_layout.h"

#include <QDockWidget>
#include <QGuiApplication>
#include <QMainWindow>
#include <QRect>
#include <QScreen>
#include <QSettings>
#include <QToolBar>

#include <algorithm>
#include <memory>

namespace folivo::frame_layout {
namespace {

// Bumped when the meaning of the saved state changes; an older layout is then ignored.
constexpr int kStateVersion = 1;

QString key(const char* name)
{
    return QString::fromLatin1(kGroup) + QLatin1Char('/') + QLatin1String(name);
}

// The program's settings file (its settings store keeps the group "3.0" of the same file).
std::unique_ptr<QSettings> userSettings()
{
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quorvel"),
                                       QStringLiteral("Folivo"));
}

// True when `r` lies wholly within one screen (a window's frame may stick out by a few pixels of
// decoration, so the window's own rectangle is what counts).
bool fitsAScreen(const QRect& r)
{
    if (!r.isValid()) return false;
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->geometry().contains(r)) return true;
    return false;
}

// A floating bar may reach beyond the screen's edge (it leaves the dock as tall as it was there);
// it is still usable while its caption strip is on a screen, where the user can grab it.
bool captionOnAScreen(const QRect& bar)
{
    return fitsAScreen(QRect(bar.topLeft(), QSize(std::min(bar.width(), 60), std::min(bar.height(), 20))));
}

QDockWidget* floatingBar(const QMainWindow& frame)
{
    for (QDockWidget* dock : frame.findChildren<QDockWidget*>())
        if (dock->isFloating()) return dock;
    return nullptr;
}

}  // namespace

void save(const QMainWindow& frame, QSettings& settings)
{
    settings.setValue(key("Version"), kStateVersion);
    settings.setValue(key("Geometry"), frame.saveGeometry());
    settings.setValue(key("State"), frame.saveState(kStateVersion));
    settings.setValue(key("NormalGeometry"), frame.normalGeometry());
    settings.setValue(key("Maximized"), frame.isMaximized());
    QDockWidget* floating = floatingBar(frame);
    settings.setValue(key("FloatingBar"), floating && !floating->isHidden() ? floating->geometry() : QRect());
}

void save(const QMainWindow& frame)
{
    save(frame, *userSettings());
}

bool restore(QMainWindow& frame, const QSettings& settings)
{
    if (settings.value(key("Version")).toInt() != kStateVersion) return false;
    const QByteArray geometry = settings.value(key("Geometry")).toByteArray();
    const QByteArray state = settings.value(key("State")).toByteArray();
    const QRect normal = settings.value(key("NormalGeometry")).toRect();
    const QRect floating = settings.value(key("FloatingBar")).toRect();
    if (geometry.isEmpty() || state.isEmpty()) return false;
    // Saved on a larger screen, or on one that is gone: Qt would squeeze the window onto what is
    // left, the pane bar keeping a width meant for another window. The defaults serve better.
    if (!fitsAScreen(normal)) return false;
    if (!floating.isNull() && !captionOnAScreen(floating)) return false;
    if (!frame.restoreGeometry(geometry)) return false;
    if (!frame.restoreState(state, kStateVersion)) return false;
    // Layouts saved before each top toolbar had a row of its own put them side by side, where the
    // later one no longer fits a window 1,280 pixels wide.
    bool first = true;
    for (QToolBar* bar : frame.findChildren<QToolBar*>(Qt::FindDirectChildrenOnly)) {
        if (frame.toolBarArea(bar) != Qt::TopToolBarArea || bar->isFloating()) continue;
        if (!first && !frame.toolBarBreak(bar)) frame.insertToolBarBreak(bar);
        first = false;
    }
    return true;
}

bool restore(QMainWindow& frame)
{
    return restore(frame, *userSettings());
}

}  // namespace folivo::frame_layout
