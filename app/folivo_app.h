// CFolivoApp: starts and ends the program. It keeps one running program per user, hands a
// second start's argument to the first, registers the book type and link scheme with the
// desktop, loads the settings, creates the main window and passes its own argument to the
// catalog view.
#pragma once

#include <QApplication>

#include <memory>
#include <optional>
#include <string>

namespace folivo {

class CMainFrame;
class SingleInstance;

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
    std::optional<std::string> argument_;  // the first command-line argument, GBK
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<CMainFrame> frame_;
    int exitCode_ = 0;
};

}  // namespace folivo
