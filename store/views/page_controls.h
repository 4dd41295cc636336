// The status bar's page controls: first, previous, next and last page buttons, the page slider
// and the page number. They sit in holders the frame lends (panes 1 to 6 of its status bar),
// show the open book's page position and ask the book to move by messages to its handle.
#pragma once

#include "app/core/window.h"
#include "store/open_book.h"

#include <QLabel>
#include <QPointer>
#include <QSlider>
#include <QToolButton>

#include <array>
#include <functional>

namespace folivo {

class PageControls : public QObject, public OpenBookObserver {
public:
    // `statusPane(n)` gives the holder of pane n (1-6) or null. The controls observe `book`,
    // which must outlive them.
    PageControls(OpenBook& book, std::function<QWidget*(int)> statusPane, QObject* parent = nullptr);
    ~PageControls() override;

    // Null before a catalog has been read.
    QSlider* slider() const { return slider_; }
    QLabel* numberLabel() const { return label_; }
    QToolButton* button(int which) const { return buttons_[static_cast<size_t>(which)]; }  // 0 first..3 last

    void pageControlsReset(bool shown) override;
    void pageNumberChanged(int number) override;
    void pageMovesChanged() override;

private:
    void build();
    void destroy();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void openSliderPage();

    OpenBook& book_;
    std::function<QWidget*(int)> statusPane_;
    // The controls sit in the frame's status bar, which may go before them when the program
    // ends: guarded pointers, so nobody deletes them twice.
    QPointer<QSlider> slider_;
    QPointer<QLabel> label_;
    std::array<QPointer<QToolButton>, 4> buttons_{};
    bool settingSlider_ = false;
    bool trackHeld_ = false;  // the mouse is down on the slider's track: it steps, the page waits
};

}  // namespace folivo
