// The reader document's prompts as Qt dialogs over a parent widget (the main window).
#pragma once

#include "reader/doc_prompts.h"

#include <QPointer>
#include <QWidget>

namespace folivo {

class QtDocPrompts : public DocPrompts {
public:
    explicit QtDocPrompts(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }

    void message(const QString& text) override;
    bool confirm(const QString& text) override;
    QString askSavePath(const SaveDialogRequest& request) override;
    void setBusy(bool busy) override;

private:
    QPointer<QWidget> parent_;
};

}  // namespace folivo
