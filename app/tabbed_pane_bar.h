// TabbedPaneBar: the "控制台" bar docked on the left, its pages chosen by tabs at the bottom.
// Exactly one page is visible and enabled at a time.
//
// The bar is a QDockWidget: it docks on the left only, floats when its caption strip is dragged
// off and docks again when released over the left side or when the floating caption is
// double-clicked. Docked, its outer edge stays at least kMinDockedWidth from the window's left
// edge (and the frame keeps kMinViewWidth for the page view); floating, it is at least
// kMinFloatingSize square. Hidden and shown again while docked, it takes back the width it had
// (the frame's dock layout keeps the place of a hidden bar).
#pragma once

#include <QDockWidget>

#include <functional>

class QTabWidget;
class QToolButton;

namespace folivo {

class TabbedPaneBar : public QDockWidget {
public:
    static constexpr int kMinDockedWidth = 160;
    static constexpr int kMinViewWidth = 25;
    static constexpr int kMinFloatingSize = 50;
    static constexpr int kCaptionHeight = 16;

    explicit TabbedPaneBar(QWidget* parent);

    // Appends a page and selects it.
    void addPage(QWidget* view, const QString& caption, const QIcon& icon);
    // Selects page n; -1, the current page or an index out of range change nothing.
    void selectPage(int n);
    int currentPage() const { return current_; }
    int pageCount() const;
    QWidget* page(int n) const;
    QTabWidget* tabs() const { return tabs_; }

    // The caption strip's close button ("关闭"). It runs `closeRequested` (the frame's show-or-hide
    // command), or hides the bar when none is set.
    QToolButton* closeButton() const { return close_; }
    std::function<void()> closeRequested;
    // Runs before page n is shown, however it is chosen; the page may be replaced meanwhile.
    std::function<void(int n)> pageActivating;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void activate(int n);
    void followFloating(bool floating);

    QTabWidget* tabs_;
    QToolButton* close_ = nullptr;
    int current_ = -1;
};

}  // namespace folivo
