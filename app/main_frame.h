// CMainFrame: the program's only top-level window. The page view fills its client area, the
// pane bar docks on its left, the main toolbar sits above and the page controls in the status
// bar below. It routes commands by id and receives the hand-over of a second start.
#pragma once

#include "app/command_target.h"
#include "app/core/window.h"
#include "reader/views/module_display.h"

#include <QMainWindow>

#include <QPointer>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QToolBar;

namespace folivo {

class MediaPlayer;
class PlayerDialog;
class TabbedPaneBar;

class CMainFrame : public QMainWindow, public MessageTarget, public CommandTarget {
public:
    CMainFrame();
    ~CMainFrame() override;

    // Pane captions, in tab order.
    static const char* const kPaneCaptions[4];

    LResult onMessage(const WindowMessage& message) override;
    std::optional<CommandState> commandState(int id) override;
    void runCommand(int id) override;

    // Targets asked before the frame, in order (the library tree first, then the views). The
    // library tree goes first: it takes or refuses its commands whatever view has the focus.
    enum class TargetPlace { Last, First };
    void addCommandTarget(CommandTarget* target, TargetPlace place = TargetPlace::Last);
    void removeCommandTarget(CommandTarget* target);
    // Routes a command: the first target that takes it runs it.
    void route(int id);
    // Re-reads every button's enabled and checked state (what idle time does).
    void updateCommandStates();

    // Puts a view on the pane bar's page `index`, replacing the empty placeholder.
    void setPaneView(int index, QWidget* view);
    // Puts on page `index` a view made when the page is first shown or its view asked for: a
    // pane hidden at start costs the start nothing.
    void setPaneView(int index, std::function<QWidget*()> make);
    // The view on page `index` (made now if it waits to be made), or null.
    QWidget* paneView(int index);
    // The status bar's pane n (0 message, 1-4 page buttons, 5 slider, 6 page number): a holder
    // into which the page controls are put when a book opens.
    QWidget* statusPane(int n) const { return statusPanes_.at(static_cast<size_t>(n)); }
    void setMessageText(const QString& text);
    // The running download's figures beside the message pane; empty hides them.
    void setDownloadFigures(const QString& text);
    QLabel* downloadFiguresPane() const { return downloadPane_; }

    // The hand-over from a second start (text in GBK).
    void receiveHandover(const std::string& text);

    // Shows what the settings store could not do with a stored password (a damaged or
    // unwritable key file): a message box, replaceable in tests. Problems found at start-up,
    // before the frame existed, are shown once the event loop runs.
    std::function<void(const QString&)> showProblem;

    // Whether closing the window writes its layout to the settings file (the program's window
    // does; test frames do not).
    bool rememberLayout = false;

    TabbedPaneBar* paneBar() const { return paneBar_; }
    QToolBar* mainToolBar() const { return toolBar_; }
    QAction* commandAction(int id) const;
    const WindowHandle& handle() const { return handle_; }

    // The links behind the media buttons (GBK), and the player window while one exists.
    const std::vector<std::string>& mediaLinks() const { return mediaLinks_; }
    PlayerDialog* playerDialog() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildToolBar();
    void buildStatusBar();
    void buildPaneBar();
    void buildShortcuts();
    void togglePaneBar();
    // UM_RECORDS_ARRIVED: the record list for `address` is in the work file.
    LResult recordsArrived(const std::string& address);
    // One icon-only button per media link, between "传送邮件" and "退出".
    void rebuildMediaButtons();
    void openMediaLink(size_t k);

    WindowHandle handle_;
    TabbedPaneBar* paneBar_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    std::map<int, QAction*> actions_;
    std::vector<CommandTarget*> targets_;
    std::vector<QWidget*> statusPanes_;
    std::map<int, std::function<QWidget*()>> paneMakers_;
    QLabel* messagePane_ = nullptr;
    QLabel* downloadPane_ = nullptr;
    std::string handoverText_;
    std::vector<std::string> mediaLinks_;
    std::vector<QAction*> mediaActions_;
    // Held through the module's interface: a guarded pointer to the dialog's own type would
    // need its type information, which lives in the module (the sanitizer build checks casts).
    ModuleDisplay<MediaPlayer> player_;
};

}  // namespace folivo
