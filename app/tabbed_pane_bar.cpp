#include "tabbed_pane_bar.h"

#include <QTabBar>
#include <QTabWidget>

namespace folivo {

TabbedPaneBar::TabbedPaneBar(QWidget* parent) : QDockWidget(QStringLiteral("控制台"), parent)
{
    setObjectName("TabbedPaneBar");
    setAllowedAreas(Qt::LeftDockWidgetArea);
    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable);
    tabs_ = new QTabWidget(this);
    tabs_->setTabPosition(QTabWidget::South);
    tabs_->setDocumentMode(true);
    tabs_->setUsesScrollButtons(false);  // all four tabs stay in sight; the bar widens to fit
    setWidget(tabs_);
    // A tab chosen with the mouse selects its page like any other selection.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int n) {
        if (n != current_) activate(n);
    });
}

void TabbedPaneBar::addPage(QWidget* view, const QString& caption, const QIcon& icon)
{
    const int n = tabs_->addTab(view, icon, caption);
    tabs_->setTabToolTip(n, caption);
    selectPage(n);
}

int TabbedPaneBar::pageCount() const
{
    return tabs_->count();
}

QWidget* TabbedPaneBar::page(int n) const
{
    return tabs_->widget(n);
}

void TabbedPaneBar::selectPage(int n)
{
    if (n == -1 || n == current_ || n < 0 || n >= tabs_->count()) return;
    activate(n);
}

void TabbedPaneBar::activate(int n)
{
    if (n < 0 || n >= tabs_->count()) return;
    if (QWidget* old = tabs_->widget(current_)) old->setEnabled(false);
    current_ = n;
    QWidget* view = tabs_->widget(n);
    view->setEnabled(true);
    tabs_->setCurrentIndex(n);
    view->setFocus();
}

}  // namespace folivo
