#include "main_frame.h"

#include "app/about_dialog.h"
#include "app/core/command_ids.h"
#include "app/core/views/icons.h"
#include "app/create_views.h"
#include "app/frame_layout.h"
#include "app/settings_dialog.h"
#include "app/tabbed_pane_bar.h"
#include "app/core/app_state.h"
#include "app/core/catalog_state.h"
#include "app/core/handover.h"
#include "app/core/messages.h"
#include "app/core/qt_window.h"
#include "app/core/settings_store.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "app/core/gbk.h"
#include "app/core/user_dirs.h"
#include "app/records/media_links.h"
#include "app/records/record_conversion.h"
#include "net/debug_trace.h"
#include "reader/text_style.h"
#include "reader/views/web_view_module.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>

namespace folivo {
namespace {

constexpr std::uint8_t kHasText = 0x01;
constexpr std::uint8_t kHasImages = 0x04;

struct ToolButton {
    int command;
    const char* icon;     // freedesktop icon name, nullptr when only our own icon fits
    const char* ownIcon;  // our icon (res/icons/toolbar) when the theme has none
    const char* label;    // beside the icon; empty for icon-only buttons
    const char* tooltip;
};

// The main toolbar, in order. Media buttons go between "传送邮件" and "退出".
const ToolButton kToolButtons[] = {
    {cmd::NewCategory, "folder-new", nullptr, "新建", "新建"},
    {cmd::DeleteCategory, "edit-delete", nullptr, "删除", "删除"},
    {cmd::OpenBook, "document-open", nullptr, "打开", "打开"},
    {cmd::DownloadAll, nullptr, "download-all", "下载全部", "下载全部"},
    {cmd::DownloadSelected, nullptr, "download-selected", "下载所选", "下载所选"},
    {cmd::CloseBook, "window-close", nullptr, "关闭", "关闭"},
    {cmd::Settings, "preferences-system", nullptr, "设置", "设置"},
    {cmd::TextFont, "preferences-desktop-font", nullptr, "", "字体"},
    {cmd::TextBackColor, nullptr, "text-background-color", "", "背景颜色"},
    {cmd::TextBackPicture, "preferences-desktop-wallpaper", nullptr, "", "背景图片"},
    {cmd::TogglePaneBar, nullptr, "pane-bar", "隐藏", "隐藏"},
    {cmd::ShowText, "text-x-generic", nullptr, "显示文本", "显示文本"},
    {cmd::SendMail, "mail-send", nullptr, "传送邮件", "传送邮件"},
    {cmd::Exit, "application-exit", nullptr, "退出", "退出"},
};

// Texts that size the status bar's page panes.
const char* const kStatusPaneTexts[] = {"", "首页    ", "前一页", "后一页", "        尾页", "", "  第1页  "};
constexpr int kSliderPaneWidth = 170;

void traceLine(const std::string& line)
{
    net::DebugTrace("%s", line.c_str());
}

bool isMediaCommand(int id)
{
    return id >= cmd::MediaFirst && id <= cmd::MediaLast;
}

// The media button images, by MediaIcon.
QIcon mediaIcon(MediaIcon kind)
{
    switch (kind) {
    case MediaIcon::Real: return QIcon(QStringLiteral(":/media/media-real.svg"));
    case MediaIcon::Audio: return QIcon(QStringLiteral(":/media/media-audio.svg"));
    case MediaIcon::Document: return QIcon(QStringLiteral(":/media/media-document.svg"));
    case MediaIcon::Video: return QIcon(QStringLiteral(":/media/media-video.svg"));
    case MediaIcon::Other: break;
    }
    return QIcon(QStringLiteral(":/media/media-other.svg"));
}

// Picture commands the page view takes when it is active; the frame keeps them enabled.
bool isQuietPictureCommand(int id)
{
    return id == cmd::PictureSpare || (id >= ID_PICTURE_TOOL_ZOOM && id <= ID_PICTURE_PRINT) ||
           id == ID_PICTURE_ZOOM_IN || id == ID_PICTURE_ZOOM_OUT;
}

}  // namespace

const char* const CMainFrame::kPaneCaptions[4] = {"本地资料", "在读文献", "下载任务", "二次文献"};

CMainFrame::CMainFrame()
{
    setWindowTitle(QStringLiteral("Quorvel电子文献阅读器"));
    setObjectName(window_name::kMainFrame);
    icons::setUpTheme();
    setWindowIcon(icons::application());
    // The page view fills this area once it exists.
    auto* placeholder = new QWidget(this);
    placeholder->setObjectName("PageArea");
    setCentralWidget(placeholder);
    buildToolBar();
    buildStatusBar();
    buildPaneBar();
    buildShortcuts();

    handle_ = makeQtWindow(this, this);
    WindowRegistry::add(window_name::kMainFrame, handle_);
    createViews(*this);
    // However far the pane bar is dragged, the page view keeps a sliver of itself.
    centralWidget()->setMinimumWidth(TabbedPaneBar::kMinViewWidth);

    // Button states are recomputed while the program is idle, as the user would expect a
    // button to follow the state it reflects without being clicked.
    auto* idle = new QTimer(this);
    connect(idle, &QTimer::timeout, this, &CMainFrame::updateCommandStates);
    idle->start(200);
    updateCommandStates();

    showProblem = [this](const QString& text) { QMessageBox::warning(this, QStringLiteral("消息"), text); };
    SettingsStore::setProblemHandler([this](const QString& text) {
        // Not inside whatever stored the password (a dialog's OK, the login), nor inside the
        // constructor for a problem found at start-up: from the event loop.
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                setMessageText(text);
                showProblem(text);
            },
            Qt::QueuedConnection);
    });
}

CMainFrame::~CMainFrame()
{
    SettingsStore::setProblemHandler({});
    // The player's web view goes before the frame's children are torn down.
    delete player_.widget();
    // Closing hides the bar, whose signal must not reach a frame that is half gone.
    disconnect(paneBar_, nullptr, this, nullptr);
    WindowRegistry::remove(window_name::kMainFrame, handle_);
}

void CMainFrame::buildToolBar()
{
    toolBar_ = new QToolBar(QStringLiteral("标准"), this);
    toolBar_->setObjectName("MainToolBar");
    toolBar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolBar_->setIconSize(QSize(16, 16));
    toolBar_->setAllowedAreas(Qt::TopToolBarArea);
    toolBar_->setMovable(true);
    for (const ToolButton& b : kToolButtons) {
        auto* a = new QAction(icons::themed(b.icon, b.ownIcon), QString::fromUtf8(b.label), this);
        a->setToolTip(QString::fromUtf8(b.tooltip));
        a->setStatusTip(QString::fromUtf8(b.tooltip));
        a->setData(b.command);
        connect(a, &QAction::triggered, this, [this, id = b.command] { route(id); });
        toolBar_->addAction(a);
        actions_[b.command] = a;
    }
    actions_[cmd::TogglePaneBar]->setCheckable(true);
    actions_[cmd::ShowText]->setCheckable(true);
    addToolBar(Qt::TopToolBarArea, toolBar_);
}

void CMainFrame::buildStatusBar()
{
    QStatusBar* bar = statusBar();
    bar->setObjectName("StatusBar");
    messagePane_ = new QLabel(QStringLiteral("就绪"), bar);
    messagePane_->setObjectName("MessagePane");
    bar->addWidget(messagePane_, 1);
    statusPanes_.push_back(messagePane_);
    downloadPane_ = new QLabel(bar);
    downloadPane_->setObjectName("DownloadPane");
    bar->addWidget(downloadPane_);
    downloadPane_->hide();
    const QFontMetrics fm(bar->font());
    for (int i = 1; i <= 6; ++i) {
        auto* pane = new QWidget(bar);
        pane->setObjectName(QStringLiteral("StatusPane%1").arg(i));
        const int width = i == 5 ? kSliderPaneWidth : fm.horizontalAdvance(QString::fromUtf8(kStatusPaneTexts[i])) + 8;
        pane->setFixedWidth(width);
        bar->addPermanentWidget(pane);
        statusPanes_.push_back(pane);
    }
}

void CMainFrame::setDownloadFigures(const QString& text)
{
    downloadPane_->setText(text);
    downloadPane_->setVisible(!text.isEmpty());
}

void CMainFrame::buildPaneBar()
{
    paneBar_ = new TabbedPaneBar(this);
    const QIcon tabIcons[4] = {icons::themed("folder"), icons::themed("x-office-document"), icons::own("download-all"),
                               icons::themed("dialog-information")};
    for (int i = 0; i < 4; ++i) {
        auto* empty = new QWidget(paneBar_);
        empty->setObjectName(QStringLiteral("EmptyPane%1").arg(i));
        paneBar_->addPage(empty, QString::fromUtf8(kPaneCaptions[i]), tabIcons[i]);
    }
    paneBar_->selectPage(0);
    addDockWidget(Qt::LeftDockWidgetArea, paneBar_);
    resizeDocks({paneBar_}, {ScreenWidth / 4}, Qt::Horizontal);
    // The caption's close button is the frame's show-or-hide command, like the toolbar button.
    paneBar_->closeRequested = [this] { route(cmd::TogglePaneBar); };
    paneBar_->pageActivating = [this](int n) { paneView(n); };
    // However the bar comes or goes (its button, the toolbar, a floating frame's own close, a
    // saved layout), the toggle button follows at once.
    connect(paneBar_, &QDockWidget::visibilityChanged, this, [this] { updateCommandStates(); });
}

void CMainFrame::buildShortcuts()
{
    // Keys the frame translates before its children. Up, Down, Delete, Home and End stay with
    // the focused list or tree, where a reader expects them to move the selection.
    const std::pair<QKeySequence, int> keys[] = {
        {QKeySequence(Qt::Key_PageDown), cmd::NextPage},
        {QKeySequence(Qt::Key_PageUp), cmd::PrevPage},
        {QKeySequence(Qt::Key_F12), cmd::About},
    };
    for (const auto& [key, id] : keys) {
        auto* s = new QShortcut(key, this);
        connect(s, &QShortcut::activated, this, [this, id = id] { route(id); });
    }
}

void CMainFrame::setPaneView(int index, QWidget* view)
{
    // Keeps the tab, its caption and icon; only the page inside changes.
    auto* tabs = paneBar_->findChild<QTabWidget*>();
    if (!tabs || index < 0 || index >= tabs->count()) return;
    const QIcon icon = tabs->tabIcon(index);
    const QString caption = tabs->tabText(index);
    const bool wasCurrent = paneBar_->currentPage() == index;
    QWidget* old = tabs->widget(index);
    tabs->blockSignals(true);
    tabs->removeTab(index);
    tabs->insertTab(index, view, icon, caption);
    tabs->setTabToolTip(index, caption);
    tabs->setCurrentIndex(paneBar_->currentPage());
    tabs->blockSignals(false);
    view->setEnabled(wasCurrent);
    delete old;
}

void CMainFrame::setPaneView(int index, std::function<QWidget*()> make)
{
    paneMakers_[index] = std::move(make);
    if (paneBar_->currentPage() == index) paneView(index);
}

QWidget* CMainFrame::paneView(int index)
{
    if (const auto it = paneMakers_.find(index); it != paneMakers_.end()) {
        const auto make = std::move(it->second);
        paneMakers_.erase(it);
        setPaneView(index, make());
    }
    return paneBar_->page(index);
}

void CMainFrame::setMessageText(const QString& text)
{
    messagePane_->setText(text);
}

QAction* CMainFrame::commandAction(int id) const
{
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

void CMainFrame::addCommandTarget(CommandTarget* target, TargetPlace place)
{
    if (place == TargetPlace::First) {
        targets_.insert(targets_.begin(), target);
    } else {
        targets_.push_back(target);
    }
}

void CMainFrame::removeCommandTarget(CommandTarget* target)
{
    std::erase(targets_, target);
}

void CMainFrame::route(int id)
{
    for (CommandTarget* t : targets_) {
        if (auto state = t->commandState(id)) {
            if (state->enabled) t->runCommand(id);
            return;
        }
    }
    if (auto state = commandState(id); state && state->enabled) runCommand(id);
}

void CMainFrame::updateCommandStates()
{
    for (auto& [id, action] : actions_) {
        std::optional<CommandState> state;
        for (CommandTarget* t : targets_)
            if ((state = t->commandState(id))) break;
        if (!state) state = commandState(id);
        // A command nobody takes yet stays disabled.
        action->setEnabled(state && state->enabled);
        if (state && state->checked) action->setChecked(*state->checked);
    }
    // The toggle button's label follows the bar.
    QAction* toggle = actions_[cmd::TogglePaneBar];
    const QString label = !paneBar_->isHidden() ? QStringLiteral("隐藏") : QStringLiteral("显示");
    if (toggle->text() != label) {
        toggle->setText(label);
        toggle->setToolTip(label);
    }
}

std::optional<CommandState> CMainFrame::commandState(int id)
{
    switch (id) {
    case cmd::Settings:
    case cmd::About:
    case cmd::Exit: return CommandState{};
    case cmd::TogglePaneBar: return CommandState{true, !paneBar_->isHidden()};
    case cmd::ShowText: {
        const std::uint8_t flags = contentFlags;
        // HandoverMode 1 means a remote single record, text only; a local book started from a
        // path (which also sets mode 1) keeps both kinds of page.
        const bool enabled = (flags & kHasText) && (flags & kHasImages) && !(HandoverMode == 1 && remoteBookOpen);
        return CommandState{enabled, showText.load()};
    }
    case cmd::PrevPage:
    case cmd::NextPage: return CommandState{WindowRegistry::find(window_name::kCatalogView) != nullptr, std::nullopt};
    default:
        if (isQuietPictureCommand(id) || isMediaCommand(id)) return CommandState{};
        return std::nullopt;
    }
}

void CMainFrame::runCommand(int id)
{
    switch (id) {
    case cmd::Settings: {
        SettingsDialog dialog(this);
        dialog.exec();
        break;
    }
    case cmd::About: {
        AboutDialog dialog(this);
        dialog.exec();
        break;
    }
    case cmd::Exit: close(); break;
    case cmd::TogglePaneBar: togglePaneBar(); break;
    case cmd::ShowText: {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        showText = !showText;
        sendIfAlive(WindowRegistry::find(window_name::kCatalogView), {UM_PAGE_REOPEN, 0, 0, {}});
        QApplication::restoreOverrideCursor();
        break;
    }
    case cmd::PrevPage: sendIfAlive(WindowRegistry::find(window_name::kCatalogView), {UM_PAGE_PREV, 0, 0, {}}); break;
    case cmd::NextPage: sendIfAlive(WindowRegistry::find(window_name::kCatalogView), {UM_PAGE_NEXT, 0, 0, {}}); break;
    default:
        if (isMediaCommand(id)) openMediaLink(static_cast<size_t>(id - cmd::MediaFirst));
        break;  // else the picture commands' empty handlers
    }
    updateCommandStates();
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    if (rememberLayout) frame_layout::save(*this);
    QMainWindow::closeEvent(event);
}

void CMainFrame::togglePaneBar()
{
    // The page view's browser sits in a layout, so it follows the new client size by itself.
    paneBar_->setVisible(paneBar_->isHidden());
}

LResult CMainFrame::onMessage(const WindowMessage& m)
{
    switch (m.id) {
    case UM_SELECT_PANE: paneBar_->selectPage(static_cast<int>(m.wParam)); return 0;
    case UM_RECORDS_ARRIVED: {
        const auto* text = std::any_cast<std::string>(&m.data);
        return recordsArrived(text ? *text : m.lParam ? reinterpret_cast<const char*>(m.lParam) : "");
    }
    default: return 0;
    }
}

void CMainFrame::receiveHandover(const std::string& text)
{
    // Come to the front even when another program has the focus.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
    showMaximized();
    raise();
    activateWindow();
    handoverText_ = text;
    const auto result = deliverHandover(text, WindowRegistry::find(window_name::kCatalogView), traceLine);
    if (result && *result == 0) onMessage({UM_SELECT_PANE, 1, 0, {}});
}

LResult CMainFrame::recordsArrived(const std::string& address)
{
    RecordList& records = recordList();
    records.clear();
    mediaLinks_.clear();
    const int mode = HandoverMode.load();
    paneView(3);  // the secondary-literature pane, which gets the records
    const WindowHandle info = WindowRegistry::find(window_name::kBookInfoView);
    if (mode != 1) sendIfAlive(info, {UM_INFO_CLEAR, 0, 0, {}});
    QApplication::setOverrideCursor(Qt::WaitCursor);
    RecordConversion conversion;
    if (const std::string tempDir = privateTempDir(); !tempDir.empty())
        conversion = convertRecords(RecordFiles::in(tempDir, programDataDir()), mode, records);
    LResult result = -1;
    if (conversion.found) {
        if (mode == 1) {
            paneBar_->selectPage(3);
            sendIfAlive(info, {UM_INFO_SHOW, 0, 0, {}});
        }
        mediaLinks_ = buildMediaLinks(records, address, BookVersion.load());
        result = 1;
    } else if (mode == 1) {
        // The fields of the record shown before must not stand over a list that is now empty.
        sendIfAlive(info, {UM_INFO_CLEAR, 0, 0, {}});
    }
    rebuildMediaButtons();
    QApplication::restoreOverrideCursor();
    // One message at most, whatever number of bodies failed.
    if (conversion.problem != RecordProblem::None)
        showProblem(QString::fromUtf8(recordProblemText(conversion.problem)));
    return result;
}

void CMainFrame::rebuildMediaButtons()
{
    for (QAction* a : mediaActions_) {
        actions_.erase(a->data().toInt());
        toolBar_->removeAction(a);
        delete a;
    }
    mediaActions_.clear();
    QAction* exit = actions_[cmd::Exit];
    const size_t n = std::min(mediaLinks_.size(), kMaxMediaButtons);
    for (size_t k = 0; k < n; ++k) {
        const int id = cmd::MediaFirst + static_cast<int>(k);
        auto* a = new QAction(mediaIcon(mediaIconFor(mediaLinks_[k])), QString(), this);
        const QString link = QString::fromStdString(gbkToUtf8(mediaLinks_[k]));
        a->setToolTip(link.mid(link.lastIndexOf('/') + 1));
        a->setData(id);
        connect(a, &QAction::triggered, this, [this, id] { route(id); });
        toolBar_->insertAction(exit, a);
        actions_[id] = a;
        mediaActions_.push_back(a);
    }
    updateCommandStates();
}

PlayerDialog* CMainFrame::playerDialog() const
{
    return player_ ? player_->playerDialog() : nullptr;
}

void CMainFrame::openMediaLink(size_t k)
{
    if (k >= mediaLinks_.size()) return;
    const MediaTarget target = mediaTarget(mediaLinks_[k], BookVersion.load());
    const QString text = QString::fromStdString(gbkToUtf8(target.link));
    if (!target.player) {
        // Only a web address goes to the browser; anything else would be a command line.
        if (isBrowserLink(target.link))
            QDesktopServices::openUrl(QUrl(text));
        else
            net::DebugTrace("MEDIA: no browser for %s", target.link.c_str());
        return;
    }
    delete player_.widget();
    const QUrl url(text);
    if (!url.isValid() || !isBrowserLink(target.link)) {
        net::DebugTrace("MEDIA: no player for %s", target.link.c_str());
        return;
    }
    // The player's web engine lives in a module loaded now, on the first media button played.
    QString error;
    WebViewModule* web = webViewModule(&error);
    if (!web) {
        net::DebugTrace("MEDIA: no player module for %s", target.link.c_str());
        showProblem(error);
        return;
    }
    player_ = web->newPlayer(this, url, QSize(target.width, target.height));
    player_.widget()->show();
}

}  // namespace folivo
