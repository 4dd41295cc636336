#include "tabbed_pane_bar.h"

#include "app/core/views/icons.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QPainter>
#include <QProxyStyle>
#include <QHideEvent>
#include <QKeyEvent>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

namespace folivo {
namespace {

// The caption strip: the caption, a gripper and the close button. Mouse presses and double
// clicks are left to the dock widget, which starts the drag or docks a floating bar again.
class CaptionStrip : public QWidget {
public:
    CaptionStrip(const QString& caption, QWidget* parent) : QWidget(parent), caption_(caption)
    {
        setObjectName("PaneBarCaption");
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(4, 1, 3, 1);
        row->addStretch(1);
        close_ = new QToolButton(this);
        close_->setObjectName("PaneBarClose");
        close_->setAutoRaise(true);
        close_->setIcon(icons::themed("window-close"));
        if (close_->icon().isNull()) close_->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
        close_->setIconSize(QSize(10, 10));
        close_->setFixedSize(14, 14);
        close_->setToolTip(QStringLiteral("关闭"));
        close_->setFocusPolicy(Qt::NoFocus);
        row->addWidget(close_);
        setFixedHeight(TabbedPaneBar::kCaptionHeight + 4);
    }

    QToolButton* closeButton() const { return close_; }
    QSize sizeHint() const override { return {TabbedPaneBar::kMinFloatingSize, height()}; }
    QSize minimumSizeHint() const override { return {0, height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QPalette& pal = palette();
        const int right = (close_->isVisible() ? close_->x() : width()) - 4;
        p.setPen(pal.color(QPalette::WindowText));
        const QString text = p.fontMetrics().elidedText(caption_, Qt::ElideRight, std::max(0, right - 6));
        const QRect textRect(6, 0, std::max(0, right - 6), height());
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text);
        // The gripper: two raised lines from the caption's end to the close button.
        const int from = 6 + p.fontMetrics().horizontalAdvance(text) + 6;
        const int y = height() / 2 - 2;
        for (int dy : {0, 3}) {
            if (from >= right) break;
            p.setPen(pal.color(QPalette::Light));
            p.drawLine(from, y + dy, right, y + dy);
            p.setPen(pal.color(QPalette::Dark));
            p.drawLine(from, y + dy + 1, right, y + dy + 1);
        }
    }

private:
    QString caption_;
    QToolButton* close_;
};

// Narrower padding around the tabs' captions, so that the four captions show whole at the bar's
// default width (a quarter of the screen) instead of shrinking to one character.
class CompactTabStyle : public QProxyStyle {
public:
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        if (metric == PM_TabBarTabHSpace) return 8;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

}  // namespace

TabbedPaneBar::TabbedPaneBar(QWidget* parent) : QDockWidget(QStringLiteral("控制台"), parent)
{
    setObjectName("TabbedPaneBar");
    setAllowedAreas(Qt::LeftDockWidgetArea);
    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    auto* caption = new CaptionStrip(windowTitle(), this);
    close_ = caption->closeButton();
    setTitleBarWidget(caption);
    connect(close_, &QToolButton::clicked, this, [this] {
        if (closeRequested) {
            closeRequested();
        } else {
            hide();
        }
    });

    tabs_ = new QTabWidget(this);
    tabs_->setTabPosition(QTabWidget::South);
    tabs_->setDocumentMode(true);
    // The tab row never makes the bar wider than its narrowest docked width: captions shorten,
    // and scroll buttons appear when even short captions do not fit.
    tabs_->setElideMode(Qt::ElideRight);
    tabs_->setUsesScrollButtons(true);
    tabs_->tabBar()->setExpanding(true);
    auto* compact = new CompactTabStyle;
    compact->setParent(tabs_->tabBar());
    tabs_->tabBar()->setStyle(compact);
    // Pages shrink with the bar instead of holding it wide: the user sets the width.
    tabs_->setMinimumSize(1, 1);
    setWidget(tabs_);
    // Enter pressed on the tab row (the focus stays there after a tab is clicked) goes to the page.
    tabs_->tabBar()->installEventFilter(this);
    followFloating(false);
    connect(this, &QDockWidget::topLevelChanged, this, [this](bool floating) { followFloating(floating); });
    // A tab chosen with the mouse selects its page like any other selection.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int n) {
        if (n != current_) activate(n);
    });
}

void TabbedPaneBar::followFloating(bool floating)
{
    // The floating bar's frame is the caption strip too, so the close button stays in both states.
    if (floating) {
        setMinimumSize(kMinFloatingSize, kMinFloatingSize);
    } else {
        setMinimumSize(kMinDockedWidth, 0);
    }
}

bool TabbedPaneBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == tabs_->tabBar() && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        QWidget* view = page(current_);
        if (view && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            // The page's own widget that last had the focus (the tree, the list), else the page.
            QWidget* target =
                view->focusWidget() && view->isAncestorOf(view->focusWidget()) ? view->focusWidget() : view;
            QKeyEvent again(QEvent::KeyPress, key->key(), key->modifiers(), key->text());
            QCoreApplication::sendEvent(target, &again);
            return true;
        }
    }
    return QDockWidget::eventFilter(watched, event);
}

void TabbedPaneBar::hideEvent(QHideEvent* event)
{
    QDockWidget::hideEvent(event);
    if (event->spontaneous()) return;  // the window was minimised, the bar stays
    // A page that had the focus must not keep taking commands while nobody sees it: the focus
    // goes to the page view.
    QWidget* focus = QApplication::focusWidget();
    if (focus && isAncestorOf(focus)) {
        if (auto* frame = qobject_cast<QMainWindow*>(parentWidget()); frame && frame->centralWidget()) {
            frame->centralWidget()->setFocus(Qt::OtherFocusReason);
        } else {
            focus->clearFocus();
        }
    }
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
    if (pageActivating) pageActivating(n);
    if (QWidget* old = tabs_->widget(current_)) old->setEnabled(false);
    current_ = n;
    QWidget* view = tabs_->widget(n);
    view->setEnabled(true);
    tabs_->setCurrentIndex(n);
    view->setFocus();
}

}  // namespace folivo
