// CCatalogView, the "在读文献" pane: the catalog of the open book as a tree, with check boxes, the
// catalog's commands, keys and context menu. The book itself (store/open_book.h) lives in the
// view and is reached by messages through its handle, registered as "CCatalogView"; the view
// observes it and shows what changed. Its rows are a model over the book's entries
// (store/catalog_model.h), which also keeps the check boxes. The status bar's page controls are
// a widget of their own (page_controls.h) that observes the same book.
#pragma once

#include "app/command_target.h"
#include "app/core/window.h"
#include "net/views/download_settings_dialog.h"
#include "store/catalog_model.h"
#include "store/open_book.h"
#include "store/views/page_controls.h"

#include <QString>
#include <QPersistentModelIndex>
#include <QTreeView>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folivo {

// What the view needs from the window around it. Every member may be left empty.
struct CatalogHost {
    std::function<void(const QString&)> setMessageText;  // the status line
    std::function<QWidget*(int)> statusPane;             // holders 1-6 of the page controls
    std::function<void(const QString&)> setDocumentTitle;
    std::function<void()> activateReader;  // make the page view the active view
};

class CCatalogView : public QTreeView, public CommandTarget, private OpenBookObserver {
public:
    explicit CCatalogView(CatalogHost host = {}, QWidget* parent = nullptr);
    ~CCatalogView() override;

    std::optional<CommandState> commandState(int id) override;
    void runCommand(int id) override;

    // The open book this view shows; its handle is the one other windows send to.
    OpenBook& book() { return *book_; }
    const OpenBook& book() const { return *book_; }
    const WindowHandle& handle() const { return book_->handle(); }

    // Where message boxes go (caption "消息", error icon by default); tests record them.
    void setMessageHandler(std::function<void(const QString&)> handler) { showMessage_ = std::move(handler); }
    // The login prompt: true when the user logged in (SessionUserId set). The default runs the
    // login dialog with the server address and the book id (both GBK).
    void setLoginPrompt(std::function<bool(const std::string&, const std::string&)> prompt)
    {
        book_->setLoginPrompt(std::move(prompt));
    }

    int checkedCount() const { return model_->checkedCount(); }
    // The entries whose check box is on, walking the tree depth first from the root.
    std::vector<int> checkedEntries() const { return model_->checkedEntries(); }
    // Runs the download settings dialog of "下载全部内容" and "下载所选内容": true for OK. Tests
    // answer it.
    std::function<bool(net::DownloadSettingsDialog&)> runDownloadDialog;
    // The row of an entry (invalid for the root or when no tree is shown), and the root's.
    QModelIndex itemOf(int index) const { return model_->entryIndex(index); }
    QModelIndex rootItem() const { return model_->bookIndex(); }
    int iconOf(const QModelIndex& item) const;
    static int indexOf(const QModelIndex& item) { return CatalogModel::entryOf(item); }
    CatalogModel& catalogModel() { return *model_; }
    // The page controls (null before a catalog has been read).
    QSlider* pageSlider() const { return controls_->slider(); }
    QLabel* pageNumberLabel() const { return controls_->numberLabel(); }
    QToolButton* pageButton(int which) const { return controls_->button(which); }  // 0 first..3 last

    // The icon picture of a code (16 px, from the program's resources).
    static QIcon icon(int code);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // What the book tells.
    void catalogCleared() override;
    void catalogShown() override;
    void iconChanged(int index) override;
    void entryChosen(int index) override;
    void entryExpanded(int index) override;
    void statusChanged(const QString& text) override;
    void userMessage(const QString& text) override;
    void readerWanted(const QString& title) override;

    void onItemClicked(const QModelIndex& item);
    void download(bool selectedOnly);
    void reportSelection();

    CatalogHost host_;
    std::unique_ptr<OpenBook> book_;
    std::unique_ptr<CatalogModel> model_;
    std::unique_ptr<PageControls> controls_;
    bool checkToggled_ = false;  // the click under way went to a check box

    // Kept while the context menu is open: the book may close meanwhile.
    QPersistentModelIndex menuCaretItem_;
    QPersistentModelIndex menuHitItem_;
    bool fromMenu_ = false;

    std::function<void(const QString&)> showMessage_;
};

}  // namespace folivo
