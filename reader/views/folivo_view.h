// CFolivoView: the page view in the main window's client area. It shows one file at a time, the
// page the catalog view hands over with UM_PAGE_SHOW, and picks the display by the file's exact
// extension:
//   ".HTM"  a text page: restyled in place into the user's text style, shown by a web view;
//   ".PDF"  the PDF page viewer, whose plug-in outlines the book's search words;
//   other   picture mode: the reader document decodes the file and this view draws it, with
//           zoom, panning, a zoom rectangle, rotation, printing and copying.
//
// The view owns the file it was given and deletes it when the next file comes, on
// UM_PAGE_DISCARD and when it is destroyed. It registers as "PICTURE_VIEW" in the
// WindowRegistry. User interface thread only.
#pragma once

#include "app/command_target.h"
#include "app/core/messages.h"
#include "app/core/window.h"
#include "reader/folivo_doc.h"
#include "reader/page_geometry.h"
#include "reader/prepared_pages.h"
#include "reader/text_style.h"
#include "reader/views/module_display.h"
#include "reader/views/web_view_module.h"
#include "pdfplugin/views/pdf_view_module.h"

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QPointer>
#include <QTimer>

#include <memory>

class QMainWindow;
class QPrinter;

namespace folivo {

class CPictureToolBar;

// What the font dialog returns.
struct FontChoice {
    QString face;
    int pointSize = 0;
    int weight = 400;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    QColor color;
};

class CFolivoView : public QAbstractScrollArea, public MessageTarget, public CommandTarget {
    Q_OBJECT
public:
    // `prompts` (may be null: Qt dialogs over this view) answers the document's questions and
    // must outlive the view. `frame` (may be null) is the main window that carries the picture
    // toolbar. The text style file lives in `styleDir` (empty: the per-user config folder).
    explicit CFolivoView(QWidget* parent = nullptr, DocPrompts* prompts = nullptr, QMainWindow* frame = nullptr,
                         const std::string& styleDir = {});
    ~CFolivoView() override;

    LResult onMessage(const WindowMessage& message) override;
    std::optional<CommandState> commandState(int id) override;
    void runCommand(int id) override;
    const WindowHandle& handle() const { return handle_; }

    // UM_PAGE_SHOW with a path and a title (UTF-8, or GBK from a book). A user's own file
    // (UserFile in the message) is shown as it is and never deleted.
    void showPage(const QString& path, const QString& title, bool usersFile = false);
    void discardPage();  // UM_PAGE_DISCARD
    void closePage();    // UM_PAGE_CLOSE
    // UM_TEXT_STYLE_RESET: 1 when a text page is shown and the defaults were applied, else 0.
    LResult resetTextStyle();
    // The pages around the one on screen (folivo_view_prepared.cpp): UM_PAGE_PREPARE,
    // UM_PAGE_SHOW_PREPARED, UM_PAGE_KEEP and UM_PAGE_PREPARED_QUERY.
    bool prepareAhead(const QString& path, const std::string& key);
    bool showPreparedPage(const std::string& key, const QString& title);
    bool keepShownPage(const std::string& key);
    bool holdsPage(const std::string& key) const;
    PreparedPages& preparedPages() { return *prepared_; }

    // Picture operations (each does nothing without an image).
    void ZoomIn();
    void ZoomOut();
    void SetZoom(float zoom);
    void FitPage(bool byWidth);
    // Fits again (after a resize or a fit entry) with the same part of the page in view.
    void refitKeepingPlace(bool byWidth);
    void imageOperation(int commandId);  // mirror, flip, negative, rotate left/right
    void selectTool(int tool);
    void copyToClipboard();
    void printPicture();              // with the print dialog
    bool printTo(QPrinter& printer);  // one page, no dialog
    void saveAs();
    // Stops the rubber band's marching and forgets a drag in progress.
    void stopDash();
    // The zoom list's selection changed to `entry`.
    void zoomEntryChosen(int entry);

    // Text style commands; the *With forms take what the dialogs returned.
    void fontCommand();
    void backgroundColorCommand();
    void backgroundPictureCommand();
    bool applyFont(const FontChoice& choice);
    bool applyBackgroundColor(const QColor& color);
    bool applyBackgroundPicture(const QString& path);
    // The font the font dialog starts from, and its initial colour reference (-1 when unreadable).
    FontChoice initialFontChoice() const;
    long long initialColorRef() const;

    // Sends the current file with the mail program (xdg-email). Its exit is waited for on a thread
    // of its own; a mail program that is missing, cannot start or ends with a status other than
    // 0 tells the user "无法发送邮件!".
    void sendMail();

    // State, for the toolbar, the frame and tests.
    bool pictureMode() const { return pictureMode_; }
    bool hasContent() const { return hasContent_; }
    bool isTextPage() const { return textPage_; }
    QString currentFile() const { return currentFile_; }
    QString title() const { return title_; }
    float zoom() const { return zoom_; }
    bool fitted() const { return fitted_; }  // the zoom is the fit entry's fit
    QSize scrollSize() const { return scrollSize_; }
    QPoint scrollPosition() const;
    void scrollTo(QPoint position);
    CFolivoDoc& document() { return *doc_; }
    CPictureToolBar* pictureToolBar() const { return toolbar_; }
    bool pictureToolBarShown() const { return toolbarShown_; }
    // The displays of text and PDF pages, while shown (their classes are in their modules).
    pdf::PdfPageView* pdfView() const { return pdf_ ? pdf_->pdfView() : nullptr; }
    CTextPageView* textView() const { return web_ ? web_->textView() : nullptr; }
    TextPageBrowser* textBrowser() const { return web_.get(); }
    const TextStyle& textStyle() const { return style_; }
    const std::string& styleDir() const { return styleDir_; }
    // The area the picture is drawn in (the viewport) without scroll bars.
    QSize clientSize() const;

signals:
    // A file was shown (the text view may still be loading it).
    void pageShown(const QString& path);
    // The title of the frame on screen of a picture of several frames, for the window's title.
    void pictureTitleChanged(const QString& title);
    // The text page finished loading (ok false when it failed).
    void textPageLoaded(bool ok);
    // The mail program started by sendMail() ended, with status 0 (sent) or not.
    void mailProgramEnded(bool sent);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    // Posted to the view itself by the thread that waits for the mail program; wParam 1 when it
    // ended with status 0.
    static constexpr unsigned kMailEnded = kUserBase + 66;
    void mailEnded(bool sent);

    void onUpdate(int hint);
    // Showing a picture: the view set up for it, and the new picture zoomed and drawn.
    void beginPicture(const QString& path, bool usersFile);
    void zoomNewPicture();
    void endShow(const QString& path, const QString& title, bool usersFile, const QString& failure = {});
    // The page on screen goes: kept decoded when the open book asked for it, else its file
    // deleted when it is ours.
    void leavePage();
    // How a new picture would be zoomed now.
    PageFit newPictureFit() const;
    PageFit fitOf(PageFit::Mode mode) const;
    void setScrollSize(QSize size);
    void afterZoom(bool scrollHome);
    void enterPictureMode();
    // False, with a message for the user in `error`, when the display's module cannot be loaded.
    bool ensureBrowserMode(PageDisplay display, QString* error);
    void releaseBrowsers();
    bool holdsFocus() const;  // the view or one of its displays has the keyboard focus
    void navigateText();
    void refreshBrowser();
    void showToolBar(bool show);
    void deleteOwnedFile();
    void removeOwnedFiles();  // the current file (when ours) and the mail copies
    bool imageAt(QPoint viewportPos) const;
    QPoint toImage(QPoint viewportPos) const;
    QPoint fromImage(QPoint imagePos) const;
    QRect rubberBounds() const;
    void drawRubberBand(QPainter& p);
    void updateScrollBars();
    bool saveStyle();

    WindowHandle handle_;
    std::unique_ptr<DocPrompts> ownPrompts_;
    DocPrompts* prompts_ = nullptr;
    std::unique_ptr<CFolivoDoc> doc_;
    QMainWindow* frame_ = nullptr;
    CPictureToolBar* toolbar_ = nullptr;
    std::unique_ptr<CPictureToolBar> looseToolbar_;  // when there is no frame to hold it
    bool toolbarShown_ = false;

    QString currentFile_;
    bool ownsCurrentFile_ = false;
    QString title_;
    QString pageFile_;
    bool textPage_ = false;
    std::optional<QString> bookLabel_;
    bool pictureMode_ = true;
    bool hasContent_ = false;
    float zoom_ = 1.0f;
    bool fitted_ = false;  // the zoom is the fit of the list's fit entry
    QSize fittedFor_;      // the view's size when the picture was last fitted
    QSize scrollSize_;

    ModuleDisplay<TextPageBrowser> web_;
    QObject* profile_ = nullptr;  // the text views' web engine profile
    ModuleDisplay<PdfPageBrowser> pdf_;

    // Mouse tools.
    bool dragging_ = false;
    QPoint dragScroll_;
    QPoint dragPress_;
    int dashPhase_ = 0;
    QTimer dashTimer_;

    TextStyle style_;
    std::string styleDir_;
    std::string dataDir_;
    QStringList mailCopies_;

    std::unique_ptr<PreparedPages> prepared_;
    std::string shownKey_;      // the key the open book gave the page on screen; empty: none
    bool pageTouched_ = false;  // the picture on screen was mirrored, flipped, turned, ...
    double preparedScale_ = 0;  // while a prepared DjVu page is zoomed: the zoom it is rendered at
};

}  // namespace folivo
