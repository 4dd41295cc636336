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
#include "store/catalog_text.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QToolTip>

#include <map>

namespace folivo {
namespace {

// An item's entry index travels in its type (UserType + 1 + index; the root is UserType), which
// costs no item data: a catalog of many thousand entries builds noticeably faster that way.
constexpr int kRootType = QTreeWidgetItem::UserType;

QString tr8(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

class CheckGuard {
public:
    explicit CheckGuard(bool& flag) : flag_(flag), old_(flag) { flag_ = true; }
    ~CheckGuard() { flag_ = old_; }

private:
    bool& flag_;
    bool old_;
};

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
    : QTreeWidget(parent), host_(std::move(host)), book_(std::make_unique<OpenBook>())
{
    setObjectName(window_name::kCatalogView);
    setColumnCount(1);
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

    connect(this, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { onItemClicked(item); });
    connect(this, &QTreeWidget::itemChanged, this, &CCatalogView::onItemChanged);
    // The book turns pages from the row the user has selected.
    connect(this, &QTreeWidget::currentItemChanged, this, [this] { reportSelection(); });
    connect(this, &QTreeWidget::itemSelectionChanged, this, [this] { reportSelection(); });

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
    controls_.reset();
    book_.reset();
}

// ---- what the book tells -------------------------------------------------------------------

void CCatalogView::catalogCleared()
{
    CheckGuard guard(updatingChecks_);
    clear();
    items_.clear();
    checkedCount_ = 0;
}

void CCatalogView::catalogShown()
{
    CheckGuard guard(updatingChecks_);
    const std::vector<CatalogEntry>& entries = book_->entries();
    const std::vector<int>& parents = book_->parents();
    items_.assign(entries.size(), nullptr);
    const Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
    auto* root = new QTreeWidgetItem(QStringList(book_->rootLabel()), kRootType);
    root->setIcon(0, icon(kIconBook));
    root->setFlags(flags);
    root->setCheckState(0, Qt::Unchecked);
    // Items are made and linked before the root joins the tree, so the view takes them in one
    // insertion instead of one per entry.
    for (size_t i = 0; i < entries.size(); ++i) {
        const int parent = parents[i];
        QTreeWidgetItem* above = parent < 0 ? root : items_[static_cast<size_t>(parent)];
        auto* item =
            new QTreeWidgetItem(above, QStringList(fromGbk(fixedField(entries[i].title, sizeof entries[i].title))),
                                kRootType + 1 + static_cast<int>(i));
        item->setFlags(flags);
        item->setCheckState(0, Qt::Unchecked);
        items_[i] = item;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        items_[i]->setIcon(0, icon(book_->iconOf(static_cast<int>(i))));
    }
    addTopLevelItem(root);
    root->setExpanded(true);
}

void CCatalogView::iconChanged(int index)
{
    CheckGuard guard(updatingChecks_);
    if (QTreeWidgetItem* item = itemOf(index)) item->setIcon(0, icon(book_->iconOf(index)));
}

void CCatalogView::entryChosen(int index)
{
    if (QTreeWidgetItem* item = itemOf(index)) {
        setCurrentItem(item);
        scrollToItem(item);
    }
}

void CCatalogView::entryExpanded(int index)
{
    if (QTreeWidgetItem* item = itemOf(index)) item->setExpanded(true);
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
    QTreeWidgetItem* selected = currentItem();
    book_->setSelectedRow(selected && selected->isSelected() ? indexOf(selected) : OpenBook::kNoSelection);
}

void CCatalogView::onItemClicked(QTreeWidgetItem* item)
{
    if (checkToggled_) {  // the click went to the check box
        checkToggled_ = false;
        return;
    }
    if (!item) return;
    QTreeWidgetItem* selected = currentItem();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    book_->chooseEntry(selected ? indexOf(selected) : -1);
    QApplication::restoreOverrideCursor();
    if (host_.activateReader) host_.activateReader();
    sendIfAlive(WindowRegistry::find(window_name::kMainFrame), {UM_SELECT_PANE, 1, 0, {}});
}

// ---- check boxes ---------------------------------------------------------------------------

void CCatalogView::setCheck(QTreeWidgetItem* item, Qt::CheckState state)
{
    const Qt::CheckState old = item->checkState(0);
    if (old == state) return;
    if (old == Qt::Checked) checkedCount_ = std::max(0, checkedCount_ - 1);
    if (state == Qt::Checked) ++checkedCount_;
    item->setCheckState(0, state);
}

void CCatalogView::onItemChanged(QTreeWidgetItem* item, int)
{
    if (updatingChecks_ || !item) return;
    // Only the user's click on a check box gets here (every change made by this view is guarded):
    // the item went from checked to unchecked, or from unchecked or partly checked to checked.
    checkToggled_ = true;
    CheckGuard guard(updatingChecks_);
    const Qt::CheckState state = item->checkState(0) == Qt::Checked ? Qt::Checked : Qt::Unchecked;
    if (state == Qt::Checked)
        ++checkedCount_;
    else
        checkedCount_ = std::max(0, checkedCount_ - 1);
    std::vector<QTreeWidgetItem*> pending;
    for (int c = 0; c < item->childCount(); ++c) pending.push_back(item->child(c));
    while (!pending.empty()) {
        QTreeWidgetItem* d = pending.back();
        pending.pop_back();
        setCheck(d, state);
        for (int c = 0; c < d->childCount(); ++c) pending.push_back(d->child(c));
    }
    for (QTreeWidgetItem* p = item->parent(); p; p = p->parent()) {
        bool allChecked = true, allUnchecked = true;
        for (int c = 0; c < p->childCount(); ++c) {
            const Qt::CheckState s = p->child(c)->checkState(0);
            allChecked = allChecked && s == Qt::Checked;
            allUnchecked = allUnchecked && s == Qt::Unchecked;
        }
        setCheck(p, allChecked ? Qt::Checked : allUnchecked ? Qt::Unchecked : Qt::PartiallyChecked);
    }
}

// ---- commands, keys, menu ------------------------------------------------------------------

std::optional<CommandState> CCatalogView::commandState(int id)
{
    // The downloads stay possible while a catalog is shown, wherever the focus is: a click on a
    // page moves it to the page view, and the buttons must not grey out under the pointer.
    const bool catalog = book_->hasBook() && book_->rowsShown();
    if (id == cmd::DownloadAll) return CommandState{catalog, std::nullopt};
    if (id == cmd::DownloadSelected) return CommandState{catalog && checkedCount_ > 0, std::nullopt};
    // These belong to the catalog only while it has the focus; otherwise the book list may take
    // "关闭".
    if (!hasFocus()) return std::nullopt;
    if (id == cmd::CloseBook) return CommandState{book_->hasBook(), std::nullopt};
    if (id == cmd::Redownload) return CommandState{book_->opensPage(indexOf(currentItem())), std::nullopt};
    return std::nullopt;
}

void CCatalogView::runCommand(int id)
{
    try {
        if (id == cmd::CloseBook)
            book_->closeBook();
        else if (id == cmd::Redownload)
            book_->redownload(indexOf(fromMenu_ ? menuHitItem_ : currentItem()));
        else if (id == cmd::DownloadAll || id == cmd::DownloadSelected)
            download(id == cmd::DownloadSelected);
    } catch (...) {}
}

std::vector<int> CCatalogView::checkedEntries() const
{
    std::vector<int> checked;
    if (topLevelItemCount() == 0) return checked;
    std::vector<QTreeWidgetItem*> pending{topLevelItem(0)};
    while (!pending.empty()) {
        QTreeWidgetItem* item = pending.back();
        pending.pop_back();
        if (indexOf(item) >= 0 && item->checkState(0) == Qt::Checked) checked.push_back(indexOf(item));
        for (int c = item->childCount() - 1; c >= 0; --c) pending.push_back(item->child(c));
    }
    return checked;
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
        onItemClicked(currentItem());
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void CCatalogView::mousePressEvent(QMouseEvent* event)
{
    checkToggled_ = false;
    QTreeWidget::mousePressEvent(event);
}

bool CCatalogView::viewportEvent(QEvent* event)
{
    // Info tips: a title cut off by the pane's width is shown whole under the pointer.
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (QTreeWidgetItem* item = itemAt(help->pos())) {
            const QRect rect = visualItemRect(item);
            const int needed = fontMetrics().horizontalAdvance(item->text(0)) + rect.left() + 40;
            if (needed > viewport()->width()) {
                QToolTip::showText(help->globalPos(), item->text(0), viewport());
                return true;
            }
        }
        QToolTip::hideText();
        return true;
    }
    return QTreeWidget::viewportEvent(event);
}

void CCatalogView::contextMenuEvent(QContextMenuEvent* event)
{
    menuCaretItem_ = currentItem();
    menuHitItem_ = itemAt(event->pos());
    // While the menu is open the item under the pointer is the one shown highlighted.
    if (menuHitItem_) setCurrentItem(menuHitItem_);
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
    if (menuCaretItem_)
        setCurrentItem(menuCaretItem_);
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

QTreeWidgetItem* CCatalogView::itemOf(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return nullptr;
    return items_[static_cast<size_t>(index)];
}

int CCatalogView::iconOf(const QTreeWidgetItem* item) const
{
    if (!item) return -1;
    const int index = indexOf(item);
    if (index < 0) return kIconBook;
    return book_->iconOf(index);
}

int CCatalogView::indexOf(const QTreeWidgetItem* item)
{
    if (!item) return -1;
    return item->type() > kRootType ? item->type() - kRootType - 1 : -1;
}

}  // namespace folivo
