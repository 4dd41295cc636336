/*
 * Builds the picture toolbar from one table and passes its commands to the page view. The table
 * gives each button its command id, and the same id finds its action, asks the document whether it
 * is enabled or checked, and selects the view call to make. The document holds that state and the
 * bar only mirrors it: after a command, after a zoom choice, and on a timer while visible. The
 * zoom list goes its own way: the user's choice reaches the view as an entry index, and showZoom
 * sets what the list reads without reporting a choice back.
 */
#include "reader/views/picture_toolbar.h"

#include "app/core/command_ids.h"
#include "app/core/views/icons.h"
#include "reader/views/folivo_view.h"
#include "reader/page_geometry.h"
#include "reader/picture_tools.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QStylePainter>

namespace folivo {
namespace {

// One row per place on the bar. The id is also the key in actions_ and the argument of runCommand.
struct Button {
    int id;
    const char* icon;     // freedesktop icon name; nullptr: our own only
    const char* ownIcon;  // our icon (res/icons/toolbar) when the theme has none
    const char* tooltip;  // UTF-8
    bool checkable;
};

// In the bar's order; the zoom list stands where ID_PICTURE_ZOOM_LIST is.
const Button kButtons[] = {
    {ID_PICTURE_ZOOM_IN, "zoom-in", nullptr, "放大", false},
    {ID_PICTURE_ZOOM_OUT, "zoom-out", nullptr, "缩小", false},
    {ID_PICTURE_ZOOM_LIST, nullptr, nullptr, "显示比例", false},
    {ID_PICTURE_TOOL_ZOOM, nullptr, "zoom-region", "区域放大", true},
    {ID_PICTURE_TOOL_PAN, nullptr, "pan", "移动", true},
    {ID_PICTURE_MIRROR, "object-flip-horizontal", nullptr, "水平镜像", false},
    {ID_PICTURE_FLIP, "object-flip-vertical", nullptr, "垂直翻转", false},
    {ID_PICTURE_NEGATIVE, nullptr, "negative", "反色", false},
    {ID_PICTURE_ROTATE_LEFT, "object-rotate-left", nullptr, "向左旋转", false},
    {ID_PICTURE_ROTATE_RIGHT, "object-rotate-right", nullptr, "向右旋转", false},
    {ID_PICTURE_COPY, "edit-copy", nullptr, "复制", false},
    {ID_PICTURE_PRINT, "document-print", nullptr, "打印", false},
    {ID_PICTURE_SAVE_AS, "document-save-as", nullptr, "另存为", false},
};

}  // namespace

FlatZoomCombo::FlatZoomCombo(QWidget* parent) : QComboBox(parent)
{
    setFixedWidth(80);
    setEditable(false);
    // Brings the hover events that event() answers with a repaint; without them the frame would
    // not follow the pointer.
    setAttribute(Qt::WA_Hover);
    for (int i = 0; i < kZoomEntryCount; ++i) addItem(QString::fromUtf8(zoomEntryText(i)));
    setCurrentIndex(kZoomEntry100);
    // The list drops at most 200 pixels.
    view()->setMaximumHeight(200);
    setMaxVisibleItems(9);
}

void FlatZoomCombo::showZoom(float zoom)
{
    // Negative when no entry matches. The list then has no current entry (index -1), and
    // otherZoom_ carries the value.
    const int entry = zoomEntryFor(zoom);
    if (entry < 0) otherZoom_ = zoom;
    setCurrentIndex(entry);
    // Needed when one zoom between the entries follows another: the index stays -1, so
    // setCurrentIndex changes nothing, yet the percentage to paint is new.
    update();
}

QString FlatZoomCombo::shownText() const
{
    return currentIndex() >= 0 ? currentText() : QString::fromStdString(zoomPercentText(otherZoom_));
}

float FlatZoomCombo::shownZoom() const
{
    // A zoom between the entries comes back as it was given, not read back from its percentage
    // text.
    return currentIndex() >= 0 ? zoomFromEntryText(currentText().toStdString()) : otherZoom_;
}

bool FlatZoomCombo::event(QEvent* e)
{
    // Accepting ShortcutOverride makes Qt deliver the key here as a plain key press instead of
    // firing a shortcut bound to it; that key press is then swallowed by the same test.
    if (e->type() == QEvent::ShortcutOverride || e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
            e->accept();
            return true;
        }
    }
    if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) update();
    return QComboBox::event(e);
}

void FlatZoomCombo::keyPressEvent(QKeyEvent* e)
{
    const int key = e->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
        e->accept();
        return;
    }
    QComboBox::keyPressEvent(e);
}

void FlatZoomCombo::mousePressEvent(QMouseEvent* e)
{
    // Set before the base class handles the press, which may open the list, so that the frame is
    // already due to be painted sunken.
    pressed_ = true;
    update();
    QComboBox::mousePressEvent(e);
}

void FlatZoomCombo::mouseReleaseEvent(QMouseEvent* e)
{
    pressed_ = false;
    update();
    QComboBox::mouseReleaseEvent(e);
}

void FlatZoomCombo::paintEvent(QPaintEvent*)
{
    {
        // As the combo box paints itself, with a zoom between the entries in the entries' text
        // colour (a placeholder would be drawn as a hint).
        QStylePainter painter(this);
        painter.setPen(palette().color(QPalette::Text));
        QStyleOptionComboBox opt;
        initStyleOption(&opt);
        painter.drawComplexControl(QStyle::CC_ComboBox, opt);
        // With no current entry the option's own text would be empty, so the percentage is put in
        // before the label is drawn.
        opt.currentText = shownText();
        painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
    }
    // Flat at rest, raised under the pointer, sunken while pressed.
    QPainter p(this);
    // The block above ends the style painter first, as a widget takes only one active painter at a
    // time.
    const QRect r = rect().adjusted(0, 0, -1, -1);
    const QPalette pal = palette();
    QColor topLeft = pal.color(QPalette::Mid), bottomRight = pal.color(QPalette::Mid);
    // Pressed is tested first, because the pointer is normally over the list during a press and
    // the raised look would win otherwise.
    if (pressed_) {
        topLeft = pal.color(QPalette::Shadow);
        bottomRight = pal.color(QPalette::Light);
    } else if (underMouse()) {
        topLeft = pal.color(QPalette::Light);
        bottomRight = pal.color(QPalette::Shadow);
    }
    p.setPen(topLeft);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(bottomRight);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
}

CPictureToolBar::CPictureToolBar(CFolivoView& view, QWidget* parent)
    : QToolBar(QStringLiteral("图片"), parent), view_(view)
{
    setObjectName("PictureToolBar");
    setIconSize(QSize(19, 19));
    setMovable(false);
    setFloatable(false);
    for (const Button& b : kButtons) {
        // The list gets no entry in actions_, so action() returns null for its id and updateStates
        // leaves it alone.
        if (b.id == ID_PICTURE_ZOOM_LIST) {
            zoom_ = new FlatZoomCombo(this);
            zoom_->setToolTip(QString::fromUtf8(b.tooltip));
            // The choice counts when the list closes on it, not while the user scrolls it.
            connect(zoom_, &QComboBox::activated, this, [this](int entry) {
                QApplication::setOverrideCursor(Qt::WaitCursor);
                view_.zoomEntryChosen(entry);
                QApplication::restoreOverrideCursor();
                updateStates();
            });
            addWidget(zoom_);
            continue;
        }
        const QIcon icon = icons::themed(b.icon, b.ownIcon);
        QAction* a = addAction(icon, QString::fromUtf8(b.tooltip));
        a->setToolTip(QString::fromUtf8(b.tooltip));
        a->setCheckable(b.checkable);
        a->setData(b.id);
        // Only a user's click or trigger() emits triggered; the setChecked calls in updateStates
        // do not, so refreshing the buttons never runs a command.
        connect(a, &QAction::triggered, this, [this, id = b.id] { runCommand(id); });
        actions_[b.id] = a;
    }
    // From the first frame on: a saved layout may show the bar before any picture is.
    updateStates();
    // Buttons follow the document while the program is idle.
    auto* idle = new QTimer(this);
    connect(idle, &QTimer::timeout, this, [this] {
        // A hidden bar skips the queries. While visible, a button can lag behind the document by
        // about 250 ms.
        if (isVisible()) updateStates();
    });
    idle->start(250);
}

QAction* CPictureToolBar::action(int id) const
{
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

void CPictureToolBar::updateStates()
{
    for (auto& [id, action] : actions_) {
        // Also runs from the constructor, so the view must be able to give its document before the
        // bar is made.
        const auto state = view_.document().OnUpdatePictureCommand(id);
        action->setEnabled(state.enabled);
        if (action->isCheckable()) action->setChecked(state.checked);
    }
}

void CPictureToolBar::runCommand(int id)
{
    // Asked again because the button's look may be out of date, and callers can come here without
    // a button. Refused commands return before the wait cursor is set, so there is nothing to
    // restore.
    if (!view_.document().OnUpdatePictureCommand(id).enabled) {
        updateStates();
        return;
    }
    // Copy, print and save leave a zoom rectangle being drawn alone.
    const bool quiet = id == ID_PICTURE_COPY || id == ID_PICTURE_PRINT || id == ID_PICTURE_SAVE_AS;
    // Override cursors stack, so this test and the one after the switch must stay the same for
    // each set to meet its restore.
    if (!quiet) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        view_.stopDash();
    }
    switch (id) {
    case ID_PICTURE_ZOOM_IN: view_.ZoomIn(); break;
    case ID_PICTURE_ZOOM_OUT: view_.ZoomOut(); break;
    case ID_PICTURE_TOOL_ZOOM: view_.selectTool(kToolZoomRect); break;
    case ID_PICTURE_TOOL_PAN: view_.selectTool(kToolPan); break;
    case ID_PICTURE_MIRROR:
    case ID_PICTURE_FLIP:
    case ID_PICTURE_NEGATIVE:
    case ID_PICTURE_ROTATE_LEFT:
    case ID_PICTURE_ROTATE_RIGHT: view_.imageOperation(id); break;
    case ID_PICTURE_COPY: view_.copyToClipboard(); break;
    case ID_PICTURE_PRINT: view_.printPicture(); break;
    case ID_PICTURE_SAVE_AS: view_.saveAs(); break;
    default: break;
    }
    if (!quiet) QApplication::restoreOverrideCursor();
    // A click on a checkable button has already toggled it; this puts the check mark back to what
    // the document says.
    updateStates();
}

}  // namespace folivo
