/*
 * Fills a two-column table from the shared record list when a window message asks for it. The
 * constructor sets up the table and registers a handle under the view's name; after that, requests
 * come in through onMessage. Record text is turned from GBK into Qt strings on its way into the
 * cells.
 */
#include "app/views/book_info_view.h"

#include "app/core/app_state.h"
#include "app/core/gbk.h"
#include "app/core/messages.h"
#include "app/core/qt_window.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "app/records/secondary_record.h"

#include <QHeaderView>
#include <QStyle>

namespace folivo {
namespace {

QString fromGbk(const std::string& text)
{
    return QString::fromStdString(gbkToUtf8(text));
}

// A tip that shows the text as it is: Qt would read a tip that looks like markup as rich text.
QString plainTip(const QString& text)
{
    // Escaping turns "<b>" into "&lt;b&gt;", and pre-wrap keeps the line breaks and repeated
    // spaces that rich text would fold together.
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace

CBookInfoView::CBookInfoView(QWidget* parent) : QTableWidget(0, 2, parent)
{
    setObjectName(window_name::kBookInfoView);
    setHorizontalHeaderLabels({QStringLiteral("字段名"), QStringLiteral("内容")});
    setColumnWidth(0, 100);
    // A ScreenWidth of 1920 gives 1852 pixels; below 168 the floor of 100 holds.
    setColumnWidth(1, std::max(100, ScreenWidth.load() - 68));
    horizontalHeader()->setHighlightSections(false);
    // The content column is as wide as the screen: its caption stays in view at its left.
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    verticalHeader()->hide();
    setShowGrid(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    handle_ = makeQtWindow(this, this);
    WindowRegistry::add(window_name::kBookInfoView, handle_);
}

CBookInfoView::~CBookInfoView()
{
    WindowRegistry::remove(window_name::kBookInfoView, handle_);
}

LResult CBookInfoView::onMessage(const WindowMessage& m)
{
    // 1 tells the sender the message was handled, 0 that this view does not know it.
    switch (m.id) {
    case UM_INFO_SHOW: showRecords(); return 1;
    case UM_INFO_CLEAR: setRowCount(0); return 1;
    default: return 0;
    }
}

void CBookInfoView::showRecords()
{
    // Emptying the table first keeps a repeated request from appending the same records twice.
    setRowCount(0);
    const QIcon icon = style()->standardIcon(QStyle::SP_FileIcon);
    for (const SecondaryRecord& r : recordList()) {
        if (r.type == SecondaryRecord::kHtmlBody || r.type == SecondaryRecord::kMediaFile) continue;
        // The row comes from the table, not from the record's position, so skipped records leave
        // no gaps.
        const int row = rowCount();
        insertRow(row);
        auto* name = new QTableWidgetItem(icon, fromGbk(r.name));
        auto* value = new QTableWidgetItem(fromGbk(r.value));
        name->setToolTip(plainTip(name->text()));
        value->setToolTip(plainTip(value->text()));
        // The table owns both items from here and deletes them when the rows are cleared.
        setItem(row, 0, name);
        setItem(row, 1, value);
    }
}

}  // namespace folivo
