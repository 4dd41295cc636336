/*
 * Shows the download tasks and the pages of the current download in two lists below a tool bar,
 * and hands the user's commands to the task list. Rows are redrawn from the data of the engine and
 * the task list when these report a change, so the row index must mean the same on both sides. The
 * thread view owns the engine and the task view follows it, which is why the main view creates the
 * thread view first. Button states are worked out again after a command, a new selection or a
 * report, and a timer refreshes the running task once a second.
 */
#include "net/views/down_views.h"

#include "app/core/app_state.h"
#include "app/core/views/icons.h"
#include "app/core/command_ids.h"
#include "app/core/gbk.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "net/views/login_dialog.h"

#include <QAction>
#include <QDateTime>
#include <QHeaderView>
#include <QMessageBox>
#include <QResizeEvent>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QToolBar>

namespace folivo::net {
namespace {

QString tr8(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

QString fromGbk(const std::string& text)
{
    return QString::fromStdString(gbkToUtf8(text, MissingConverter::ReturnInput));
}

// The lower bound keeps the first column readable on small screens: callers pass a quarter of the
// screen width less 68, which is 412 for 1920 pixels but 32 for 400, and that is raised to 60.
void setUpReportList(QTreeWidget& list, const QStringList& columns, int firstWidth)
{
    list.setColumnCount(columns.size());
    list.setHeaderLabels(columns);
    list.setRootIsDecorated(false);
    list.setSelectionMode(QAbstractItemView::SingleSelection);
    list.setSelectionBehavior(QAbstractItemView::SelectRows);
    list.setUniformRowHeights(true);
    list.setEditTriggers(QAbstractItemView::NoEditTriggers);
    list.setColumnWidth(0, std::max(60, firstWidth));
    list.setColumnWidth(1, 50);
}

// "12/40页  3.2 MB  150.0 KB/s  剩余 0:42" while it runs.
QString figuresText(const TransferFigures& f)
{
    QString text = QStringLiteral("%1/%2页  %3  %4/s").arg(f.stored).arg(f.wanted)
                       .arg(QString::fromStdString(humanBytes(static_cast<double>(f.bytes))))
                       .arg(QString::fromStdString(humanBytes(f.bytesPerSecond)));
    // Failures and the remaining time are added only when above zero, so a smooth run stays short
    // and an unknown time does not show as nothing left.
    if (f.failed) text += QStringLiteral("  ") + tr8("失败%1页").arg(f.failed);
    if (f.secondsLeft > 0) text += QStringLiteral("  ") + tr8("剩余 ") + QString::fromStdString(humanDuration(f.secondsLeft));
    return text;
}

// The fallback icon is passed as a function, so building the argument does not yet ask the style
// for it. The inner function copies `pixmap`, whose outer parameter is gone by the time it runs.
QIcon stateIcon(const QWidget& w, TaskState state)
{
    auto style = [&w](QStyle::StandardPixmap pixmap) {
        return [&w, pixmap] { return w.style()->standardIcon(pixmap); };
    };
    switch (state) {
    case TaskState::Running: return icons::themed("media-playback-start", style(QStyle::SP_MediaPlay));
    case TaskState::Waiting: return icons::themed("media-playback-pause", style(QStyle::SP_MediaPause));
    default: return icons::themed("media-playback-stop", style(QStyle::SP_MediaStop));
    }
}

}  // namespace

// ---- CDownThreadView -------------------------------------------------------------------------

CDownThreadView::CDownThreadView(QWidget* parent) : QTreeWidget(parent), engine_(std::make_unique<DownloadEngine>())
{
    ShuttingDown = false;
    setUpReportList(*this, {tr8("页码"), tr8("完成")}, ScreenWidth / 4 - 68);
    engine_->addObserver(this);
    // The callback holds `this` and is stored in the engine, which this view owns and destroys
    // itself. exec() returns after the dialog is closed, and anything but acceptance counts as a
    // refusal.
    engine_->setLoginPrompt([this](const std::string& server, const std::string& bookId) {
        LoginDialog dialog(server, bookId, this);
        return dialog.exec() == QDialog::Accepted;
    });
}

// The order matters. The observer is taken off before the shut-down, so that closing reports do
// not reach a view being torn down, and the engine is destroyed while the view that its login
// callback refers to still exists.
CDownThreadView::~CDownThreadView()
{
    ShuttingDown = true;
    engine_->removeObserver(this);
    engine_->shutDown();
    engine_.reset();
}

// Rebuilds the list from nothing, giving the item at index i to the engine's row i; showRow finds
// its item by that index.
void CDownThreadView::rowsReset()
{
    clear();
    for (int i = 0; i < static_cast<int>(engine_->rows().size()); ++i) {
        addTopLevelItem(new QTreeWidgetItem(this));
        showRow(i);
    }
}

// A report may name a row the list does not have yet. With three items and row 5, three more are
// added before the row is drawn.
void CDownThreadView::rowChanged(int row)
{
    while (topLevelItemCount() <= row) addTopLevelItem(new QTreeWidgetItem(this));
    showRow(row);
}

void CDownThreadView::showRow(int row)
{
    // This checks the engine's side only; both callers make sure that the item exists before they
    // come here. The sign is tested first because a negative number would turn into a huge one in
    // the cast.
    if (row < 0 || static_cast<size_t>(row) >= engine_->rows().size()) return;
    const DownRow& r = engine_->rows()[static_cast<size_t>(row)];
    QTreeWidgetItem* item = topLevelItem(row);
    const QString title = fromGbk(r.title);
    // A row with a status reads "status:title"; without one the colon is left out too.
    item->setText(0, r.status.empty() ? title : fromGbk(r.status) + ":" + title);
    item->setText(1, QString::number(r.percent) + "%");
    // Keeps the page number with the item, so it can be read back without taking the shown text
    // apart.
    item->setData(0, Qt::UserRole, r.page);
    item->setToolTip(0, item->text(0));
}

// ---- CDownTaskView ---------------------------------------------------------------------------

CDownTaskView::CDownTaskView(const std::string& listFile, DownloadEngine& engine, QWidget* parent)
    : QTreeWidget(parent), tasks_(std::make_unique<TaskList>(listFile))
{
    setUpReportList(*this, {tr8("名称"), tr8("页数"), tr8("状态"), tr8("进度")}, ScreenWidth / 4 - 68);
    setColumnWidth(2, 120);
    setColumnWidth(3, 260);
    // The engine, this observer and the dialog functions below are connected before load() runs,
    // so whatever loading reports finds them in place.
    tasks_->follow(engine);
    tasks_->addObserver(this);
    WindowRegistry::add(window_name::kDownTaskView, tasks_->handle());
    // The three dialogs are held as replaceable functions; the commands call them through these
    // members. The answer travels as the number of the pressed button, which runCommand compares
    // with QMessageBox values.
    askDeleteBook = [this] {
        return static_cast<int>(QMessageBox::information(this, tr8("消息"), tr8("删除任务时是否同时删除本地图书?"),
                                                         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel));
    };
    showMessage = [this](const QString& text) { QMessageBox::critical(this, tr8("消息"), text); };
    runSettingsDialog = [](DownloadSettingsDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
    // Loaded at start-up, so that the tasks are there before the tab is first shown.
    tasks_->load();
}

// The handle is taken out of the registry while the task list behind it still exists. The observer
// goes before save(), so saving cannot call back into this view.
CDownTaskView::~CDownTaskView()
{
    WindowRegistry::remove(window_name::kDownTaskView, tasks_->handle());
    tasks_->removeObserver(this);
    tasks_->save();
}

// Gives -1 when nothing is selected. That value is passed on to the task list's tests, which
// decide what is allowed without a selection.
int CDownTaskView::selectedRow() const
{
    const auto items = selectedItems();
    return items.isEmpty() ? -1 : indexOfTopLevelItem(items.front());
}

// An empty result means the id is not one of this view's commands, which differs from a known
// command that is disabled at the moment.
std::optional<CommandState> CDownTaskView::commandState(int id)
{
    const int row = selectedRow();
    switch (id) {
    case cmd::TaskUp: return CommandState{tasks_->canMoveUp(row)};
    case cmd::TaskDown: return CommandState{tasks_->canMoveDown(row)};
    case cmd::TaskDelete: return CommandState{tasks_->canRemove(row)};
    case cmd::TaskStart: return CommandState{tasks_->canStart(row)};
    case cmd::TaskStop: return CommandState{tasks_->canStop(row)};
    case cmd::TaskProperties: return CommandState{tasks_->canEditProperties(row)};
    case cmd::TaskClearFinished: return CommandState{tasks_->canClearFinished()};
    default: return std::nullopt;
    }
}

void CDownTaskView::runCommand(int id)
{
    const int row = selectedRow();
    switch (id) {
    case cmd::TaskUp: tasks_->moveUp(row); break;
    case cmd::TaskDown: tasks_->moveDown(row); break;
    case cmd::TaskStart: tasks_->start(row); break;
    case cmd::TaskStop: tasks_->stop(row); break;
    case cmd::TaskProperties: editProperties(row); break;
    case cmd::TaskClearFinished: tasks_->clearFinished(); break;
    case cmd::TaskDelete: {
        // Tested before the question, so the user is not asked about a task that cannot be
        // removed.
        if (!tasks_->canRemove(row)) break;
        const int answer = askDeleteBook();
        // Cancel leaves the task in place, No removes the task and keeps the book, and Yes asks
        // for the book to be deleted too.
        if (answer == QMessageBox::Cancel) break;
        if (tasks_->remove(row, answer == QMessageBox::Yes) == TaskList::RemoveResult::BookNotDeleted)
            QMessageBox::critical(this, tr8("消息"), tr8("无法删除文件，文件可能已被打开，请关闭后再试!"));
        break;
    }
    default: break;
    }
}

// Works on a copy of the task while the dialog is open, and writes back only if the row still
// holds a task of the same name that may be edited.
void CDownTaskView::editProperties(int row)
{
    if (!tasks_->canEditProperties(row)) return;
    // Copied and not referenced: the list may change during the dialog, and a reference into it
    // could then dangle.
    const DownTask t = tasks_->tasks()[static_cast<size_t>(row)];
    // A task whose book is gone may be given another target; otherwise the target is fixed.
    DownloadSettingsDialog dialog(t.name, !t.bookGone, this);
    dialog.targetDirectory = t.directory;
    dialog.threadCount = t.threadCount;
    dialog.redownload = t.redownload;
    dialog.flags = t.flags;
    // Without a dialog function the command does nothing, just as after Cancel.
    if (!runSettingsDialog || !runSettingsDialog(dialog)) return;
    // The dialog runs its own event loop: the task may have started or gone meanwhile.
    if (!tasks_->canEditProperties(row) || tasks_->tasks()[static_cast<size_t>(row)].name != t.name) return;
    if (!dialog.fixed()) tasks_->setTarget(row, dialog.targetDirectory, dialog.fileName);
    // The thread count is stored in eight bits, so 255 is the highest value that survives the
    // cast.
    tasks_->setProperties(row, static_cast<std::uint8_t>(dialog.threadCount), dialog.redownload, dialog.flags);
    showRow(row);
}

// clear() also drops the selection, so its index is noted first. The index is restored, not the
// task: if row 2 was selected and two rows remain, nothing is selected afterwards.
void CDownTaskView::rowsChanged()
{
    const int keep = selectedRow();
    clear();
    for (int i = 0; i < static_cast<int>(tasks_->tasks().size()); ++i) {
        addTopLevelItem(new QTreeWidgetItem(this));
        showRow(i);
    }
    if (keep >= 0 && keep < topLevelItemCount()) topLevelItem(keep)->setSelected(true);
}

void CDownTaskView::rowStateChanged(int row)
{
    showRow(row);
}

void CDownTaskView::rowChosen(int row)
{
    if (row < 0 || row >= topLevelItemCount()) return;
    clearSelection();
    topLevelItem(row)->setSelected(true);
    // Selecting marks the row, while the current item is where the arrow keys start from, so both
    // are set.
    setCurrentItem(topLevelItem(row));
    setFocus();
}

// The text is read as UTF-8, unlike the titles and failure reasons, which pass through fromGbk.
void CDownTaskView::userMessage(const std::string& text)
{
    if (showMessage) showMessage(QString::fromStdString(text));
}

void CDownTaskView::showRow(int row)
{
    // Both sizes are checked because they can differ for a moment: while rowsChanged refills the
    // list, it holds fewer items than there are tasks.
    if (row < 0 || row >= topLevelItemCount() || static_cast<size_t>(row) >= tasks_->tasks().size()) return;
    const DownTask& t = tasks_->tasks()[static_cast<size_t>(row)];
    QTreeWidgetItem* item = topLevelItem(row);
    item->setIcon(0, stateIcon(*this, t.state));
    item->setText(0, QString::fromStdString(t.name));  // the file system's bytes
    item->setText(1, QString::number(t.pageCount()));
    // Rows are shown at start-up and after every change: the tip names the book without a look
    // at the disk.
    item->setToolTip(0, QString::fromStdString(t.plainBookPath()));
    QString state = QString::fromStdString(taskStateText(t));
    // The end time appears only for a stopped task that has an outcome and a recorded time;
    // otherwise the state stands alone.
    if (t.state == TaskState::Stopped && t.outcome != TaskOutcome::None && t.endedAt != 0)
        state += QStringLiteral(" ") + QDateTime::fromSecsSinceEpoch(t.endedAt).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    item->setText(2, state);
    QStringList failures;
    // Pages are counted from 0 in the task and from 1 on the screen, so a failure of page 0 is
    // shown as page 1.
    for (const PageFailure& f : t.failures)
        failures << tr8("第%1页: ").arg(f.page + 1) + fromGbk(f.reason);
    item->setToolTip(2, failures.isEmpty() ? state : state + QStringLiteral("\n") + failures.join(QStringLiteral("\n")));
    // The live figures belong to the running task. Other tasks show stored and total pages, and
    // one that has no outcome and no stored page shows nothing.
    if (t.state == TaskState::Running)
        item->setText(3, figuresText(tasks_->runningFigures()));
    else if (t.outcome != TaskOutcome::None || t.pagesStored)
        item->setText(3, QStringLiteral("%1/%2页").arg(t.pagesStored).arg(t.pageCount()));
    else
        item->setText(3, QString());
}

// Redraws the running row and returns its name and figures. With no task running the result is
// empty, which lets the receiver clear what it showed before.
QString CDownTaskView::refreshRunning()
{
    const int row = tasks_->runningRow();
    if (row < 0) return {};
    showRow(row);
    return QString::fromStdString(tasks_->tasks()[static_cast<size_t>(row)].name) + QStringLiteral("  ") +
           figuresText(tasks_->runningFigures());
}

// ---- CDownMainView ---------------------------------------------------------------------------

CDownMainView::CDownMainView(const std::string& listFile, QWidget* parent) : QWidget(parent)
{
    toolBar_ = new QToolBar(this);
    // Icons only: the bar is 24 px high, and the names are in the tips.
    toolBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolBar_->setIconSize(QSize(16, 16));
    splitter_ = new QSplitter(Qt::Vertical, this);
    // Has to come before the task view, whose constructor is given the engine created here.
    threadView_ = new CDownThreadView(nullptr);
    taskView_ = new CDownTaskView(listFile, threadView_->engine(), nullptr);
    splitter_->addWidget(taskView_);
    splitter_->addWidget(threadView_);
    // About two thirds go to the tasks: a height of 1000 gives 900 / 3 * 2 = 600 above and 400
    // below. The lower part is given at least 100.
    const int top = (ScreenHeight - 100) / 3 * 2;
    splitter_->setSizes({top, std::max(100, ScreenHeight - top)});

    struct Button {
        int id;
        const char* tip;   // "prompt\ntool tip"
        const char* icon;  // freedesktop icon name
    };
    const Button buttons[] = {{cmd::TaskStart, "开始下载选中的任务\n下载", "media-playback-start"},
                              {cmd::TaskStop, "停止下载选中的任务\n停止", "media-playback-stop"},
                              {0, nullptr, nullptr},
                              {cmd::TaskUp, "下载任务向上移动\n上移", "go-up"},
                              {cmd::TaskDown, "下载任务向下移动\n下移", "go-down"},
                              {0, nullptr, nullptr},
                              {cmd::TaskDelete, "删除选中的任务\n删除", "edit-delete"},
                              {cmd::TaskProperties, "查看下载任务的属性\n属性", "document-properties"},
                              {cmd::TaskClearFinished, "清除已完成的任务\n清除已完成", "edit-clear"}};
    for (const Button& b : buttons) {
        // An entry without a tip stands for a separator. It is handled first because its null
        // pointers must not reach the text and icon calls below.
        if (!b.tip) {
            toolBar_->addSeparator();
            continue;
        }
        // The first half becomes the status text and the second the name and tip of the button.
        // value() gives an empty string if a half is absent, where indexing would fail.
        const QStringList parts = tr8(b.tip).split('\n');
        QAction* action = toolBar_->addAction(icons::themed(b.icon), parts.value(1));
        action->setToolTip(parts.value(1));
        action->setStatusTip(parts.value(0));
        // The number is copied because `b` refers to a local array that no longer exists when the
        // button is pressed.
        const int id = b.id;
        connect(action, &QAction::triggered, this, [this, id] {
            runCommand(id);
            // Done even if the command changed nothing and the list therefore sent no report.
            updateCommands();
        });
        actions_.emplace_back(id, action);
    }
    connect(taskView_, &QTreeWidget::itemSelectionChanged, this, [this] { updateCommands(); });
    // The tasks' states change with the engine's reports too.
    struct Follow : TaskListObserver {
        CDownMainView* view;
        void rowsChanged() override { view->updateCommands(); }
        void rowStateChanged(int) override { view->updateCommands(); }
    };
    auto* follow = new Follow;
    follow->view = this;
    taskView_->tasks().addObserver(follow);
    connect(this, &QObject::destroyed, [follow] { delete follow; });
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Sets the first button states; it has to follow the loop above, which fills actions_.
    updateCommands();
    // The running task's figures, once a second.
    auto* tick = new QTimer(this);
    connect(tick, &QTimer::timeout, this, [this] {
        // Called even when nobody takes the text, because it also redraws the running row. An
        // empty text is passed on as well.
        const QString figures = taskView_->refreshRunning();
        if (onRunningFigures) onRunningFigures(figures);
    });
    tick->start(1000);
}

void CDownMainView::updateCommands()
{
    for (auto& [id, action] : actions_) {
        const auto state = taskView_->commandState(id);
        // A button is enabled only if the task view knows its id and allows it now; an unknown id
        // leaves it disabled.
        action->setEnabled(state && state->enabled);
    }
}

void CDownMainView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const int cx = event->size().width(), cy = event->size().height();
    // The bar starts one pixel above the view and ends at 23, where the splitter begins. The
    // splitter reaches two pixels past the left, right and bottom edges: in a view of 400 by 300
    // it is 404 wide, starts at -2 and ends at 302.
    toolBar_->setGeometry(0, -1, cx, 24);
    splitter_->setGeometry(-2, 23, cx + 4, cy - 21);
}

}  // namespace folivo::net
