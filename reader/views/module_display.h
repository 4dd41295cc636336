// A display that lives in a program module (web_view_module.h, pdf_view_module.h), as a view
// holds it: the module's interface to it while its widget lives, null as soon as the widget is
// gone (deleted by its parent or later).
#pragma once

#include <QPointer>
#include <QWidget>

namespace folivo {

template <class Display>
class ModuleDisplay {
public:
    ModuleDisplay(Display* display = nullptr) : display_(display), widget_(display ? display->widget() : nullptr) {}
    Display* get() const { return widget_ ? display_ : nullptr; }
    Display* operator->() const { return get(); }
    QWidget* widget() const { return widget_; }
    explicit operator bool() const { return !widget_.isNull(); }

private:
    Display* display_ = nullptr;
    QPointer<QWidget> widget_;
};

}  // namespace folivo
