/*
 * Puts the document's messages, questions and save request on screen as modal Qt dialogs, each
 * under an arrow pointer that lasts until the call returns.
 */
#include "reader/views/doc_prompts_qt.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace folivo {

namespace {
const QString kCaption = QStringLiteral("消息");

// A question asked in the middle of long work (a page being shown) is answered with the normal
// pointer, not under the busy one.
class NormalCursor {
public:
    // Qt stacks override cursors, so a wait cursor set earlier stays beneath this one and returns
    // with the destructor's pop.
    NormalCursor() { QApplication::setOverrideCursor(Qt::ArrowCursor); }
    ~NormalCursor() { QApplication::restoreOverrideCursor(); }
    // A copy would pop twice for one push.
    NormalCursor(const NormalCursor&) = delete;
    NormalCursor& operator=(const NormalCursor&) = delete;
};
}  // namespace

void QtDocPrompts::message(const QString& text)
{
    NormalCursor normal;
    QMessageBox::warning(parent_, kCaption, text, QMessageBox::Ok);
}

bool QtDocPrompts::confirm(const QString& text)
{
    NormalCursor normal;
    // Enter means Ok; Escape or closing the box counts as Cancel, so false.
    return QMessageBox::question(parent_, kCaption, text, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok) ==
           QMessageBox::Ok;
}

QString QtDocPrompts::askSavePath(const SaveDialogRequest& request)
{
    NormalCursor normal;
    QFileDialog dialog(parent_, request.caption);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(request.filters);
    // An index out of range leaves the dialog's own filter choice.
    if (request.selectedFilter >= 0 && request.selectedFilter < request.filters.size())
        dialog.selectNameFilter(request.filters[request.selectedFilter]);
    dialog.setDefaultSuffix(request.defaultSuffix);
    dialog.selectFile(request.proposedName);
    // Cancelling yields an empty path.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

void QtDocPrompts::setBusy(bool busy)
{
    // Calls must pair: an extra false would pop a cursor pushed elsewhere.
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

}  // namespace folivo
