// The picture toolbar: zoom list and steps, the two mouse tools, the image operations, copy,
// print and save. It sits at the top of the main window while the page view shows a picture and
// works on that view's document; its buttons follow the document's enabling rules.
#pragma once

#include <QComboBox>
#include <QToolBar>

#include <map>

class QAction;

namespace folivo {

class CFolivoView;

// The zoom list: a flat drop-down that raises its frame under the pointer, and that lets neither
// Enter nor Esc through (they would otherwise reach the frame and close or trigger things).
class FlatZoomCombo : public QComboBox {
    Q_OBJECT
public:
    explicit FlatZoomCombo(QWidget* parent = nullptr);

    // Shows the zoom on screen: its fixed entry, or its percentage when it lies between them.
    void showZoom(float zoom);
    // What the list reads ("244%" for a zoom between the entries).
    QString shownText() const;
    // The zoom the list stands for: a fixed entry's or the percentage shown; 0 for the fit entries.
    float shownZoom() const;

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    bool pressed_ = false;
    float otherZoom_ = 0;  // shown as a percentage while no entry is current
};

class CPictureToolBar : public QToolBar {
    Q_OBJECT
public:
    explicit CPictureToolBar(CFolivoView& view, QWidget* parent = nullptr);

    FlatZoomCombo* zoomList() const { return zoom_; }
    QAction* action(int id) const;
    // Re-reads each button's enabled and checked state from the document.
    void updateStates();
    // Runs a toolbar command as a click would.
    void runCommand(int id);

private:
    CFolivoView& view_;
    FlatZoomCombo* zoom_ = nullptr;
    std::map<int, QAction*> actions_;
};

}  // namespace folivo
