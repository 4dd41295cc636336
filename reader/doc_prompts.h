// What the reader document asks of the user. The program's implementation shows Qt dialogs
// (doc_prompts_qt.h); tests answer with a recorder, so the document runs without a display.
#pragma once

#include <QString>
#include <QStringList>

namespace folivo {

struct SaveDialogRequest {
    QString caption;         // "Save image file"
    QString proposedName;    // file name (or path) offered in the dialog
    QStringList filters;     // one entry a writable format row, as the dialog shows it
    int selectedFilter = 0;  // index into filters
    QString defaultSuffix;   // added when the user types a name without extension
};

class DocPrompts {
public:
    virtual ~DocPrompts() = default;
    // A message with an OK button.
    virtual void message(const QString& text) = 0;
    // An OK/Cancel question; true for OK.
    virtual bool confirm(const QString& text) = 0;
    // The save dialog; the chosen path, or empty when cancelled.
    virtual QString askSavePath(const SaveDialogRequest& request) = 0;
    // The wait cursor around long work.
    virtual void setBusy(bool busy) = 0;
};

}  // namespace folivo
