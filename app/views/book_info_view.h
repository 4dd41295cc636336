// CBookInfoView: the pane "二次文献", the descriptive fields of the secondary-literature records
// as name/content rows. Registered as "CBookInfoView"; the frame sends it UM_INFO_SHOW (rows
// again from the RecordList, media files and HTML bodies left out) and UM_INFO_CLEAR (no rows)
// when a record list arrives. The texts come from a server: cells and tips show them as plain
// text, never as markup.
#pragma once

#include "app/core/window.h"

#include <QTableWidget>

namespace folivo {

class CBookInfoView : public QTableWidget, public MessageTarget {
public:
    explicit CBookInfoView(QWidget* parent = nullptr);
    ~CBookInfoView() override;

    LResult onMessage(const WindowMessage& message) override;
    const WindowHandle& handle() const { return handle_; }

private:
    void showRecords();

    WindowHandle handle_;
};

}  // namespace folivo
