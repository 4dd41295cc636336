// The info pane alone: its columns, and rows from the RecordList as plain text.
#include "tests/support/qt_app.h"

#include "app/core/gbk.h"
#include "app/core/messages.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "app/records/secondary_record.h"
#include "app/views/book_info_view.h"

#include <QHeaderView>
#include <QTextDocument>

#include <gtest/gtest.h>

using namespace folivo;

// Drives the view only through messages to its handle, with recordList() as the input, and reads
// the result back from the table's cells.
TEST(BookInfoView, ListsDescriptiveFieldsAsPlainText)
{
    test::ensureApp();
    CBookInfoView view;
    EXPECT_EQ(view.model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("字段名"));
    EXPECT_EQ(view.model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("内容"));
    EXPECT_EQ(view.columnWidth(0), 100);
    EXPECT_TRUE(view.showGrid());
    EXPECT_EQ(view.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(WindowRegistry::find(window_name::kBookInfoView), view.handle());

    // The second and third records have empty names and get no row, so four records give two rows
    // and "页数" lands in row 1.
    recordList() = {
        {utf8ToGbk("题名"), utf8ToGbk("<b>不是粗体</b> &amp;"), 3},
        {"", "a.mp3", 7},
        {"", "<p>body</p>", 1},
        {utf8ToGbk("页数"), "300", 0},
    };
    EXPECT_EQ(view.handle()->send(UM_INFO_SHOW, 0, 0), 1);
    // Asserted, because the cells read next would be null if rows were missing.
    ASSERT_EQ(view.rowCount(), 2);
    EXPECT_EQ(view.item(0, 0)->text(), QStringLiteral("题名"));
    EXPECT_EQ(view.item(0, 1)->text(), QStringLiteral("<b>不是粗体</b> &amp;"));
    EXPECT_EQ(view.item(1, 0)->text(), QStringLiteral("页数"));
    // The tip shows the text as it stands, not as markup.
    QTextDocument tip;
    // Read as HTML, an unescaped tip would lose its tags and come out as "不是粗体 &", so equality
    // proves the escaping.
    tip.setHtml(view.item(0, 1)->toolTip());
    EXPECT_EQ(tip.toPlainText(), QStringLiteral("<b>不是粗体</b> &amp;"));

    // Shown again: rows are rebuilt, not added.
    EXPECT_EQ(view.handle()->send(UM_INFO_SHOW, 0, 0), 1);
    EXPECT_EQ(view.rowCount(), 2);
    EXPECT_EQ(view.handle()->send(UM_INFO_CLEAR, 0, 0), 1);
    EXPECT_EQ(view.rowCount(), 0);
    // The list outlives the view, so it is emptied here to keep these records out of later tests.
    recordList().clear();
}
