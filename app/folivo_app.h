// CFolivoApp: starts and ends the program. It keeps one running program per user, hands a
// second start's argument to the first, registers the book type and link scheme with the
// desktop, loads the settings, creates the main window and passes its own argument to the
// catalog view.
#pragma once

#include <QApplication>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace folivo {

class CMainFrame;
class SingleInstance;

// Hand-overs wait while a dialog runs its own event loop (the login dialog of a fetch, a message
// box): handled there, a new open would pull the book from under the code that opened the
// dialog. They are kept in order and handled as soon as that loop has ended.
class HandoverGate {
public:
    explicit HandoverGate(std::function<void(const std::string&)> handler) : handler_(std::move(handler)) {}

    void receive(const std::string& text);
    size_t waiting() const { return waiting_.size(); }
    // True while a modal dialog is up or an event loop runs inside the program's main one.
    static bool inNestedLoop();

private:
    void deliverWhenFree();

    std::function<void(const std::string&)> handler_;
    std::deque<std::string> waiting_;
    bool retryQueued_ = false;
    bool delivering_ = false;
    QObject timers_;  // owns the retries: none fires after the gate is gone
};

// MIME type under which lists of books travel in drag and drop.
inline constexpr const char* kBookListFileMime = "application/x-folivo-booklistfile";

class CFolivoApp : public QApplication {
public:
    CFolivoApp(int& argc, char** argv);
    ~CFolivoApp() override;

    // Returns false when the process is to end at once (a second start, a failed window).
    bool initInstance();
    // The exit code of a start that ended in initInstance (0 after a hand-over).
    int exitCode() const { return exitCode_; }

    CMainFrame* mainFrame() const { return frame_.get(); }

private:
    // The first command-line argument as a hand-over text (a path keeps its bytes, an address is GBK).
    std::optional<std::string> argument_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<CMainFrame> frame_;
    std::unique_ptr<HandoverGate> handovers_;
    int exitCode_ = 0;
};

}  // namespace folivo
