#include "store/views/catalog_view.h"

#include "app/core/command_ids.h"
#include "app/core/app_state.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "app/core/catalog_state.h"
#include "app/core/messages.h"
#include "net/views/login_dialog.h"
#include "store/catalog_download.h"
#include "store/catalog_icons.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QItemSelectionModel>
#include <QHelpEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QToolTip>

#include <map>

namespace folivo {
namespace {

QString tr8(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

}  // namespace

QIcon CCatalogView::icon(int code)
{
    static std::map<int, QIcon> cache;
    auto it = cache.find(code);
    if (it != cache.end()) return it->second;
    QIcon i(QStringLiteral(":/catalog/catalog-%1.png").arg(code));
    cache.emplace(code, i);
    return i;
}

CCatalogView::CCatalogView(CatalogHost host, QWidget* parent)
    : QTreeView(parent), host_(std::move(host)), book_(std::make_unique<OpenBook>()),
      model_(std::make_unique<CatalogModel>(*book_))
{
    setObjectName(window_name::kCatalogView);
    model_->setDecoration([](int code) { return QVariant(icon(code)); });
    // A toggled check box is no click on the row.
    model_->checkToggled = [this] { checkToggled_ = true; };
    setModel(model_.get());
    setHeaderHidden(true);
    setRootIsDecorated(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAllColumnsShowFocus(true);
    setUniformRowHeights(true);  // a catalog of thousands of entries lays out at once
    setIconSize(QSize(16, 16));
    setMouseTracking(true);  // hovered rows light up as the pointer passes
    setExpandsOnDoubleClick(true);

    book_->addObserver(this);
    controls_ = std::make_unique<PageControls>(*book_, host_.statusPane);

    connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& item) { onItemClicked(item); });
    // The book turns pages from the row the user has selected.
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { reportSelection(); });
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { reportSelection(); });

    showMessage_ = [this](const QString& text) { QMessageBox::critical(this, tr8("消息"), text); };
    runDownloadDialog = [](net::DownloadSettingsDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
    book_->setLoginPrompt([this](const std::string& server, const std::string& bookId) {
        net::LoginDialog dialog(server, bookId, this);
        return dialog.exec() == QDialog::Accepted;
    });
}

CCatalogView::~CCatalogView()
{
    // The program ends: no worker reports any more, and a running fetch is stopped (the book
    // goes first, its handle with it).
    ShuttingDown = true;
    book_->removeObserver(this);
    // The rows are the book's: none may be asked for once it is gone.
    setModel(nullptr);
    model_.reset();
    controls_.reset();
    book_.reset();
}

// ---- what the book tells -------------------------------------------------------------------

void CCatalogView::catalogCleared()
{
    model_->reset(false);
    reportSelection();
}

void CCatalogView::catalogShown()
{
    model_->reset(true);
    setExpanded(rootItem(), true);
}

void CCatalogView::iconChanged(int index)
{
    model_->iconChanged(index);
}

void CCatalogView::entryChosen(int index)
{
    if (const QModelIndex item = itemOf(index); item.isValid()) {
        setCurrentIndex(item);
        scrollTo(item);
    }
}

void CCatalogView::entryExpanded(int index)
{
    if (const QModelIndex item = itemOf(index); item.isValid()) setExpanded(item, true);
}

void CCatalogView::statusChanged(const QString& text)
{
    if (host_.setMessageText) host_.setMessageText(text);
}

void CCatalogView::userMessage(const QString& text)
{
    showMessage_(text);
}

void CCatalogView::readerWanted(const QString& title)
{
    if (host_.activateReader) host_.activateReader();
    if (host_.setDocumentTitle) host_.setDocumentTitle(title);
}

// ---- the user's moves ----------------------------------------------------------------------

void CCatalogView::reportSelection()
{
    const QModelIndex selected = currentIndex();
    book_->setSelectedRow(selected.isValid() && selectionModel()->isSelected(selected) ? indexOf(selected)
                                                                                       : OpenBook::kNoSelection);
}

void CCatalogView::onItemClicked(const QModelIndex& item)
{
    if (checkToggled_) {  // the click went to the check box
        checkToggled_ = false;
        return;
    }
    if (!item.isValid()) return;
    const QModelIndex selected = currentIndex();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    book_->chooseEntry(selected.isValid() ? indexOf(selected) : -1);
    QApplication::restoreOverrideCursor();
    if (host_.activateReader) host_.activateReader();
    sendIfAlive(WindowRegistry::find(window_name::kMainFrame), {UM_SELECT_PANE, 1, 0, {}});
}

// ---- commands, keys, menu ------------------------------------------------------------------

std::optional<CommandState> CCatalogView::commandState(int id)
{
    // The downloads stay possible while a catalog is shown, wherever the focus is: a click on a
    // page moves it to the page view, and the buttons must not grey out under the pointer.
    const bool catalog = book_->hasBook() && book_->rowsShown();
    if (id == cmd::DownloadAll) return CommandState{catalog, std::nullopt};
    if (id == cmd::DownloadSelected) return CommandState{catalog && checkedCount() > 0, std::nullopt};
    // These belong to the catalog only while it has the focus; otherwise the book list may take
    // "关闭".
    if (!hasFocus()) return std::nullopt;
    if (id == cmd::CloseBook) return CommandState{book_->hasBook(), std::nullopt};
    if (id == cmd::Redownload) return CommandState{book_->opensPage(indexOf(currentIndex())), std::nullopt};
    return std::nullopt;
}

void CCatalogView::runCommand(int id)
{
    try {
        if (id == cmd::CloseBook)
            book_->closeBook();
        else if (id == cmd::Redownload)
            book_->redownload(indexOf(fromMenu_ ? QModelIndex(menuHitItem_) : currentIndex()));
        else if (id == cmd::DownloadAll || id == cmd::DownloadSelected)
            download(id == cmd::DownloadSelected);
    } catch (...) {}
}

void CCatalogView::download(bool selectedOnly)
{
    if (!book_->hasBook() || !book_->rowsShown()) return;
    const DownloadProposal proposal = proposeDownload(*book_);
    if (!proposal.refused.empty()) {
        showMessage_(QString::fromStdString(proposal.refused));
        return;
    }
    net::DownloadSettingsDialog dialog(proposal.name, proposal.fixed, this);
    dialog.targetDirectory = proposal.directory;
    dialog.flags = proposal.flags;
    const cfb::CompoundStorage* shown = book_->storage()->get();
    if (!runDownloadDialog || !runDownloadDialog(dialog)) return;
    // The dialog runs its own event loop: a link handed over meanwhile may have replaced the
    // book, and the answer was not given for that one.
    if (!book_->hasBook() || !book_->rowsShown() || book_->storage()->get() != shown) return;
    net::DownTask task;
    task.directory = dialog.targetDirectory;
    task.name = dialog.fileName;
    task.state = net::TaskState::Waiting;
    task.threadCount = static_cast<std::uint8_t>(dialog.threadCount);
    task.redownload = dialog.redownload;
    task.flags = dialog.flags;
    *task.pages =
        selectedOnly ? checkedDownloadPages(book_->entries(), checkedEntries()) : allDownloadPages(book_->entries());
    const DownloadStart start = startCatalogDownload(*book_, task);
    if (!start.queued && !start.message.empty()) showMessage_(QString::fromStdString(start.message));
}

void CCatalogView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // A check box toggled with Space leaves no click to swallow.
        checkToggled_ = false;
        onItemClicked(currentIndex());
        return;
    }
    QTreeView::keyPressEvent(event);
}

void CCatalogView::mousePressEvent(QMouseEvent* event)
{
    checkToggled_ = false;
    QTreeView::mousePressEvent(event);
}

bool CCatalogView::viewportEvent(QEvent* event)
{
    // Info tips: a title cut off by the pane's width is shown whole under the pointer.
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (const QModelIndex item = indexAt(help->pos()); item.isValid()) {
            const QRect rect = visualRect(item);
            const QString text = item.data().toString();
            const int needed = fontMetrics().horizontalAdvance(text) + rect.left() + 40;
            if (needed > viewport()->width()) {
                QToolTip::showText(help->globalPos(), text, viewport());
                return true;
            }
        }
        QToolTip::hideText();
        return true;
    }
    return QTreeView::viewportEvent(event);
}

void CCatalogView::contextMenuEvent(QContextMenuEvent* event)
{
    menuCaretItem_ = currentIndex();
    menuHitItem_ = indexAt(event->pos());
    // While the menu is open the item under the pointer is the one shown highlighted.
    if (menuHitItem_.isValid()) setCurrentIndex(menuHitItem_);
    QMenu menu(this);
    menu.setTitle(tr8("下载图书"));
    QAction* all = menu.addAction(tr8("下载全部内容"));
    all->setEnabled(commandState(cmd::DownloadAll).value_or(CommandState{false}).enabled);
    QAction* selected = menu.addAction(tr8("下载所选内容"));
    selected->setEnabled(commandState(cmd::DownloadSelected).value_or(CommandState{false}).enabled);
    menu.addSeparator();
    QAction* again = menu.addAction(tr8("重新下载"));
    const int hit = indexOf(menuHitItem_);
    again->setEnabled(book_->opensPage(hit));
    QAction* close = menu.addAction(tr8("关闭图书"));
    close->setEnabled(book_->hasBook());
    QAction* chosen = menu.exec(event->globalPos());
    if (menuCaretItem_.isValid())
        setCurrentIndex(menuCaretItem_);
    else
        clearSelection();
    if (chosen == again) {
        fromMenu_ = true;
        runCommand(cmd::Redownload);
        fromMenu_ = false;
    } else if (chosen == close) {
        runCommand(cmd::CloseBook);
    } else if (chosen == all) {
        runCommand(cmd::DownloadAll);
    } else if (chosen == selected) {
        runCommand(cmd::DownloadSelected);
    }
}

// ---- helpers -------------------------------------------------------------------------------

int CCatalogView::iconOf(const QModelIndex& item) const
{
    if (!item.isValid()) return -1;
    const int index = indexOf(item);
    if (index < 0) return kIconBook;
    return book_->iconOf(index);
}

}  // namespace folivo
