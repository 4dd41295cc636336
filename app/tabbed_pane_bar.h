// TabbedPaneBar: the "控制台" bar docked on the left, its pages chosen by tabs at the bottom.
// Exactly one page is visible and enabled at a time.
#pragma once

#include <QDockWidget>

class QTabWidget;

namespace folivo {

class TabbedPaneBar : public QDockWidget {
public:
    explicit TabbedPaneBar(QWidget* parent);

    // Appends a page and selects it.
    void addPage(QWidget* view, const QString& caption, const QIcon& icon);
    // Selects page n; -1, the current page or an index out of range change nothing.
    void selectPage(int n);
    int currentPage() const { return current_; }
    int pageCount() const;
    QWidget* page(int n) const;

private:
    void activate(int n);

    QTabWidget* tabs_;
    int current_ = -1;
};

}  // namespace folivo
