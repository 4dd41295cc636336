// CFolivoDoc: the reader's single document. It holds the picture the page view draws (a raster
// image of the kit, or a DjVu page through CxImageDJVU), opens and saves it by extension, and
// keeps the zoom and mouse-tool state that the page view and the picture toolbar share.
//
// The page view calls OnOpenDocument for every picture file and works on CurrentImage(); it
// listens to updateAllViews(hint) to redraw. User interface thread only.
#pragma once

#include "app/core/command_ids.h"
#include "reader/doc_prompts.h"
#include "reader/image_kit.h"
#include "reader/picture_tools.h"
#include "reader/prepared_pages.h"
#include "reader/ximage_djvu.h"

#include <QObject>
#include <QPoint>
#include <QString>

#include <memory>
#include <vector>

namespace folivo {

// The file name a copy of a page goes by: the page's title (book title and entry), "/" made "_",
// and the extension (without the dot; none when empty), unless the title already ends with it
// (a user's own file is titled with its file name). For the mail's attachment and the save
// dialog's proposal.
QString pageFileName(const QString& title, const QString& extension);

class CFolivoDoc : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRubberPoints = 8000;

    // `prompts` must outlive the document.
    explicit CFolivoDoc(DocPrompts& prompts, QObject* parent = nullptr);
    ~CFolivoDoc() override;

    // A fresh, untitled document; the pictures stay (they are reused by the next open).
    bool OnNewDocument();
    // Opens a picture file by its extension (see image_formats.h). Reports what it cannot
    // read to the user and returns false.
    bool OnOpenDocument(const QString& path);
    // A page decoded elsewhere (prepared ahead, or kept from before), taken as a freshly opened
    // one: upright, a DjVu page with its rendering.
    void AdoptPicture(PreparedPicture picture);
    // Takes the current page out as it is, for keeping; nothing for a picture of several frames
    // (showing it again asks about its frames again) or when there is none.
    PreparedPicture TakePicture();
    // Saves the current image in the format named by the extension of `path`.
    bool OnSaveDocument(const QString& path);
    // The picture toolbar's save command: asks for a file name and saves there. The dialog
    // proposes the page's name (SetPageName) in the folder saved to last, else the user's
    // Pictures folder, else home.
    void OnFileSaveAs();
    // The title of the page on screen, as its sender gave it.
    void SetPageName(const QString& name) { pageName_ = name; }

    // Enabling of the picture toolbar's commands.
    struct CommandState {
        bool enabled = false;
        bool checked = false;
    };
    // May set the tool back to pan (the zoom tool is off above the largest zoom).
    CommandState OnUpdatePictureCommand(int id);

    // The DjVu page when the current file is a DjVu file, else the raster picture; null when
    // there is none. Every picture operation works on it.
    CxImage* CurrentImage();
    bool IsDjvu() const { return isDjvu_; }
    bool DjvuOpened() const { return djvuOpened_; }
    CxImageDJVU* Djvu() { return djvu_.get(); }
    CxImage* Picture() { return picture_.get(); }

    float DisplayZoom() const { return displayZoom_; }
    void SetDisplayZoom(float zoom) { displayZoom_ = zoom; }
    float NominalZoom() const { return nominalZoom_; }
    void SetNominalZoom(float zoom) { nominalZoom_ = zoom; }
    int Tool() const { return tool_; }
    void SetTool(int tool) { tool_ = tool; }

    // The zoom rectangle being dragged, in image coordinates.
    int RubberCount() const { return int(rubber_.size()); }
    const std::vector<QPoint>& RubberPoints() const { return rubber_; }
    // False (and nothing kept) when the band already holds kMaxRubberPoints points.
    bool AddRubberPoint(QPoint point);
    void ClearRubberBand() { rubber_.clear(); }

    bool HasSelection() const { return selection_; }
    void SetSelection(bool selection) { selection_ = selection; }
    // Quarter turns clockwise the user gave the page (0-3). A DjVu page is rendered anew at
    // every zoom: the view turns each new rendering by this much.
    bool IsRotated() const { return quarterTurns_ != 0; }
    int QuarterTurns() const { return quarterTurns_; }
    void SetRotated(bool rotated) { quarterTurns_ = rotated ? 1 : 0; }
    void AddQuarterTurns(int turns) { quarterTurns_ = ((quarterTurns_ + turns) % 4 + 4) % 4; }

    QString GetTitle() const { return title_; }
    void SetTitle(const QString& title);
    QString GetPathName() const { return pathName_; }
    void SetPathName(const QString& path) { pathName_ = path; }
    // The program never marks the document modified, so closing never asks to save.
    bool IsModified() const { return false; }

signals:
    // Redraw every view of the document; kHintNewPicture for a new picture.
    void updateAllViews(int hint);
    void titleChanged(const QString& title);
    // A later frame of a picture of several was read: its title ("%s (%d)") names the frame.
    void frameTitleChanged(const QString& title);

private:
    bool openDjvu(const QString& path);
    bool openPicture(const QString& path, int type);
    QString proposedSaveName() const;
    QString saveFolder() const;

    DocPrompts& prompts_;
    bool isDjvu_ = false;
    std::unique_ptr<CxImage> picture_;
    std::unique_ptr<CxImageDJVU> djvu_;
    bool djvuOpened_ = false;
    float displayZoom_ = 1.0f;
    float nominalZoom_ = 1.0f;
    int tool_ = kToolPan;
    std::vector<QPoint> rubber_;
    bool selection_ = false;
    int quarterTurns_ = 0;
    QString title_;
    QString pathName_;
    QString pageName_;
    QString lastSaveFolder_;  // of the last save that succeeded
};

}  // namespace folivo
