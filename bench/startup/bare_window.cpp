// The yardstick of the start-up benchmark: a bare Qt main window with what Folivo's frame has
// on the outside (a toolbar of 14 buttons, a dock with four tabs, a status bar), started
// maximised, reporting its first painted frame.
#include "first_paint.h"

#include <QAction>
#include <QDockWidget>
#include <QMainWindow>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QToolBar>
#include <QTreeWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    auto* toolBar = window.addToolBar(QStringLiteral("标准"));
    toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    for (int i = 0; i < 14; ++i)
        toolBar->addAction(window.style()->standardIcon(QStyle::SP_FileIcon), QStringLiteral("按钮%1").arg(i));
    auto* dock = new QDockWidget(QStringLiteral("控制台"), &window);
    auto* tabs = new QTabWidget(dock);
    tabs->setTabPosition(QTabWidget::South);
    for (int i = 0; i < 4; ++i) tabs->addTab(new QTreeWidget(tabs), QStringLiteral("页%1").arg(i));
    dock->setWidget(tabs);
    window.addDockWidget(Qt::LeftDockWidgetArea, dock);
    window.setCentralWidget(new QWidget(&window));
    window.statusBar()->showMessage(QStringLiteral("就绪"));
    folivo::bench::FirstPaint probe(&window);
    window.showMaximized();
    return app.exec();
}
