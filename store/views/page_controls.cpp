/*
 * Shows the page position in the frame's status bar and turns clicks and slider moves into
 * messages to the book's handle. Changes come back through the observer methods, which update the
 * widgets. A reset deletes the widgets and, if they are to be shown, builds new ones, so the
 * pointers can be null and are tested before use.
 */
#include "store/views/page_controls.h"

#include "app/core/catalog_state.h"
#include "app/core/messages.h"
#include "reader/page_geometry.h"

#include <QEvent>
#include <QHBoxLayout>

#include <algorithm>

namespace folivo {

PageControls::PageControls(OpenBook& book, std::function<QWidget*(int)> statusPane, QObject* parent)
    : QObject(parent), book_(book), statusPane_(std::move(statusPane))
{
    book_.addObserver(this);
}

// Stops observing before the widgets go, so that no notification arrives while they are being
// deleted.
PageControls::~PageControls()
{
    book_.removeObserver(this);
    destroy();
}

void PageControls::pageControlsReset(bool shown)
{
    // Deleting first keeps a reset of visible controls from adding a second set to the holders.
    destroy();
    if (shown) build();
}

void PageControls::pageNumberChanged(int number)
{
    if (slider_) {
        // setValue emits valueChanged before it returns. The flag makes that handler return at
        // once; without it, showing a page would send a request to open it. The label is therefore
        // set separately below.
        settingSlider_ = true;
        slider_->setValue(number);
        settingSlider_ = false;
    }
    if (label_) label_->setText(QString::fromStdString(sliderPageText(number)));
}

void PageControls::pageMovesChanged()
{
    if (!buttons_[0]) return;
    const PageNavState state = pageNavState(currentPage, book_.pageCount());
    buttons_[0]->setEnabled(state.first);
    buttons_[1]->setEnabled(state.prev);
    buttons_[2]->setEnabled(state.next);
    buttons_[3]->setEnabled(state.last);
}

void PageControls::build()
{
    if (!statusPane_) return;
    // destroy() deletes the controls but leaves the holders' layouts, so a rebuild must reuse the
    // layout it finds: a widget can have only one.
    auto holderLayout = [](QWidget* holder) {
        auto* layout = holder->layout();
        if (!layout) {
            layout = new QHBoxLayout(holder);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
        }
        return layout;
    };
    struct Button {
        int pane;
        const char* text;
        const char* name;
        unsigned message;
        WParam wParam;
    };
    // First and last share one message and differ only in wParam: 1 goes to the first page, 0 to
    // the last.
    const Button buttons[4] = {
        {1, "首页", "1028", UM_PAGE_FIRST_LAST, 1},
        {2, "前一页", "1026", UM_PAGE_PREV, 0},
        {3, "后一页", "1027", UM_PAGE_NEXT, 0},
        {4, "尾页", "1029", UM_PAGE_FIRST_LAST, 0},
    };
    const WindowHandle handle = book_.handle();
    for (size_t b = 0; b < 4; ++b) {
        QWidget* holder = statusPane_(buttons[b].pane);
        if (!holder) continue;
        auto* button = new QToolButton(holder);
        button->setObjectName(buttons[b].name);
        button->setText(QString::fromUtf8(buttons[b].text));
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::NoFocus);
        // With the width hint ignored, a button's text cannot force its pane wider.
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        connect(button, &QToolButton::clicked, this,
                [handle, m = buttons[b].message, w = buttons[b].wParam] { handle->send(m, w, 0); });
        holderLayout(holder)->addWidget(button);
        buttons_[b] = button;
    }
    if (QWidget* holder = statusPane_(5)) {
        slider_ = new QSlider(Qt::Horizontal, holder);
        slider_->setObjectName("1023");
        // Set before valueChanged is connected, so the value's step from 0 to 1 goes unheard. A
        // book with 0 pages gets the range 1 to 1.
        slider_->setRange(1, std::max(1, book_.pageCount()));
        slider_->setTickInterval(1);
        slider_->setTickPosition(QSlider::TicksBelow);
        slider_->setPageStep(1);
        slider_->setFocusPolicy(Qt::NoFocus);
        // The number follows the slider at once; the page opens only when the slider comes to
        // rest: when its handle is let go, or the mouse held on its track (which steps the
        // slider again and again) is released.
        connect(slider_, &QSlider::valueChanged, this, [this](int value) {
            // A wheel step comes with neither the handle down nor the mouse button held, so it
            // passes both tests below and opens its page immediately.
            if (settingSlider_) return;
            if (label_) label_->setText(QString::fromStdString(sliderPageText(value)));
            if (!slider_->isSliderDown() && !trackHeld_) openSliderPage();
        });
        connect(slider_, &QSlider::sliderReleased, this, [this] { openSliderPage(); });
        slider_->installEventFilter(this);
        holderLayout(holder)->addWidget(slider_);
    }
    if (QWidget* holder = statusPane_(6)) {
        label_ = new QLabel(holder);
        label_->setObjectName("1025");
        holderLayout(holder)->addWidget(label_);
    }
    // currentPage counts from 0 and the controls from 1: index 4 shows as page 5. Going through
    // this method also fills the new slider without sending UM_PAGE_GOTO.
    pageNumberChanged(currentPage + 1);
    pageMovesChanged();
}

bool PageControls::eventFilter(QObject* watched, QEvent* event)
{
    // Only the slider is watched, and it is asked what it is, never cast: the filter also hears
    // the events of the slider's destruction, when the object is no longer a slider.
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease)
        return QObject::eventFilter(watched, event);
    auto* slider = qobject_cast<QSlider*>(watched);
    if (slider && type == QEvent::MouseButtonPress) {
        trackHeld_ = true;
    } else if (slider && trackHeld_) {
        // The filter runs before the slider handles the release, so a dragged handle still counts
        // as down here and its page is not requested twice.
        trackHeld_ = false;
        // A handle let go opens its page through sliderReleased; the track's steps end here.
        if (!slider->isSliderDown()) openSliderPage();
    }
    return QObject::eventFilter(watched, event);
}

void PageControls::openSliderPage()
{
    // The message carries the slider's value unchanged, so its page number counts from 1.
    if (slider_) book_.handle()->send(UM_PAGE_GOTO, static_cast<WParam>(slider_->value()), 0);
}

// Can run repeatedly: each guarded pointer turns null when its widget is deleted, and deleting
// null does nothing. The holders stay, as they belong to the frame.
void PageControls::destroy()
{
    for (auto& b : buttons_) delete b.data();
    if (slider_) slider_->removeEventFilter(this);
    delete slider_.data();
    delete label_.data();
}

}  // namespace folivo
