// The page view's dialogs and its ways out of the program: the text style dialogs, printing,
// the clipboard and e-mail.
#include "reader/views/folivo_view.h"

#include "app/core/user_dirs.h"

#include <QApplication>
#include <QClipboard>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace folivo {
namespace {

// The font dialog with the colour the text style also keeps: Qt's font chooser (face, size,
// weight, italic, underline, strike-out) embedded above a colour button.
class TextFontDialog : public QDialog {
public:
    TextFontDialog(const FontChoice& initial, QWidget* parent) : QDialog(parent), color_(initial.color)
    {
        setWindowTitle(QStringLiteral("字体"));
        font_ = new QFontDialog(this);
        font_->setWindowFlags(Qt::Widget);
        font_->setOption(QFontDialog::NoButtons);
        QFont f(initial.face);
        if (initial.pointSize > 0) f.setPointSize(initial.pointSize);
        f.setWeight(QFont::Weight(initial.weight));
        f.setItalic(initial.italic);
        f.setUnderline(initial.underline);
        f.setStrikeOut(initial.strikeOut);
        font_->setCurrentFont(f);
        if (!color_.isValid()) color_ = Qt::black;

        auto* colorRow = new QHBoxLayout;
        colorRow->addWidget(new QLabel(QStringLiteral("颜色:"), this));
        swatch_ = new QPushButton(this);
        swatch_->setFixedWidth(80);
        connect(swatch_, &QPushButton::clicked, this, [this] {
            const QColor c = QColorDialog::getColor(color_, this, QStringLiteral("颜色"));
            if (c.isValid()) setColor(c);
        });
        colorRow->addWidget(swatch_);
        colorRow->addStretch();
        setColor(color_);

        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(font_);
        layout->addLayout(colorRow);
        layout->addWidget(buttons);
    }

    FontChoice choice() const
    {
        const QFont f = font_->currentFont();
        FontChoice c;
        c.face = f.family();
        c.pointSize = f.pointSize() > 0 ? f.pointSize() : int(f.pointSizeF());
        c.weight = f.weight();
        c.italic = f.italic();
        c.underline = f.underline();
        c.strikeOut = f.strikeOut();
        c.color = color_;
        return c;
    }

private:
    void setColor(const QColor& c)
    {
        color_ = c;
        swatch_->setStyleSheet(QStringLiteral("background-color: %1").arg(c.name()));
    }

    QFontDialog* font_ = nullptr;
    QPushButton* swatch_ = nullptr;
    QColor color_;
};

// Printers and scanners that leave no resolution in a picture (a DjVu rendering has none) get
// the screen's usual one, so the picture prints about as large as it was seen.
constexpr int kDefaultPictureDpi = 96;

// Starts `program` with `args`; false when it cannot be started. A thread of its own waits for
// it to end and then calls `ended` there, with true for an exit status of 0. The program is
// not this one's to stop: it lives on when this program ends.
bool startWatched(const QString& program, const QStringList& args, std::function<void(bool)> ended)
{
    std::vector<QByteArray> bytes{QFile::encodeName(program)};
    for (const QString& arg : args) bytes.push_back(arg.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& b : bytes) argv.push_back(b.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Also fails when the program is found but cannot be run (a missing interpreter).
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    std::thread([pid, ended = std::move(ended)] {
        int status = 0;
        pid_t done;
        do done = ::waitpid(pid, &status, 0);
        while (done < 0 && errno == EINTR);
        ended(done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }).detach();
    return true;
}

}  // namespace

void CFolivoView::fontCommand()
{
    if (!textPage_) return;
    TextFontDialog dialog(initialFontChoice(), this);
    if (dialog.exec() != QDialog::Accepted) return;
    applyFont(dialog.choice());
}

void CFolivoView::backgroundColorCommand()
{
    if (!textPage_) return;
    const QColor c = QColorDialog::getColor(Qt::black, this, QStringLiteral("背景颜色"));
    if (!c.isValid()) return;
    applyBackgroundColor(c);
}

void CFolivoView::backgroundPictureCommand()
{
    if (!textPage_) return;
    const QString path =
        QFileDialog::getOpenFileName(this, QString(), QString::fromStdString(dataDir_),
                                     QStringLiteral("Jpg Files (*.jpg);;Bmp Files (*.bmp);;Jpeg Files (*.jpeg)"));
    if (path.isEmpty()) return;
    applyBackgroundPicture(path);
}

void CFolivoView::copyToClipboard()
{
    CxImage* image = doc_->CurrentImage();
    if (!image || !image->IsValid()) return;
    stopDash();
    const QImage copy = image->AlphaRemovedCopy().image();
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setImage(copy);
    if (copy.isNull() || clipboard->image().isNull())
        QMessageBox::warning(this, QString(), QStringLiteral("Unable to set Clipboard data"));
}

void CFolivoView::printPicture()
{
    if (!doc_->CurrentImage()) return;
    QPrinter printer(QPrinter::HighResolution);
    QPrintDialog dialog(&printer, this);
    dialog.setMinMax(1, 1);
    dialog.setFromTo(1, 1);
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    if (dialog.exec() != QDialog::Accepted) return;
    printTo(printer);
}

bool CFolivoView::printTo(QPrinter& printer)
{
    CxImage* image = doc_->CurrentImage();
    if (!image || !image->IsValid()) return false;
    const QImage picture = image->AlphaRemovedCopy().image();
    const int xdpi = image->GetXDPI() > 0 ? image->GetXDPI() : kDefaultPictureDpi;
    const int ydpi = image->GetYDPI() > 0 ? image->GetYDPI() : kDefaultPictureDpi;
    // The picture at its own resolution, 100 device units in from the top left corner.
    QRect target(100, 100, std::max(1, int(qint64(picture.width()) * printer.logicalDpiX() / xdpi) - 100),
                 std::max(1, int(qint64(picture.height()) * printer.logicalDpiY() / ydpi) - 100));
    // A picture larger than the paper shrinks to fit it rather than being cut off.
    const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
    const QSize room(std::max(1, page.width() - 100), std::max(1, page.height() - 100));
    if (target.width() > room.width() || target.height() > room.height())
        target.setSize(target.size().scaled(room, Qt::KeepAspectRatio));
    QPainter painter;
    if (!painter.begin(&printer)) return false;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, picture);
    return painter.end();
}

void CFolivoView::sendMail()
{
    if (currentFile_.isEmpty()) return;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
    auto fail = [this] { prompts_->message(QStringLiteral("无法发送邮件!")); };
    if (program.isEmpty()) return fail();
    // The attachment carries the page's title as its name: a copy under that name.
    const QString name = pageFileName(title_, QFileInfo(currentFile_).suffix());
    const std::string temp = privateTempDir();
    if (temp.empty()) return fail();  // the copy must not land in the working directory
    const QString dir = QString::fromStdString(temp) + QStringLiteral("mail-%1").arg(mailCopies_.size());
    QDir().mkpath(dir);
    const QString copy = dir + QLatin1Char('/') + name;
    QFile::remove(copy);
    if (!QFile::copy(currentFile_, copy)) return fail();
    mailCopies_ << copy;
    // The mail program may keep running as long as its compose window is open, and must outlive
    // this program if the user quits first: it is waited for on a thread of its own, which tells
    // the view how it ended.
    const WindowHandle self = handle_;
    const bool started = startWatched(program, {QStringLiteral("--subject"), title_, QStringLiteral("--attach"), copy},
                                      [self](bool ok) { self->post(kMailEnded, ok ? 1 : 0); });
    if (!started) fail();
}

void CFolivoView::mailEnded(bool sent)
{
    // Status 3, for one, is "no method available": a desktop without a mail program.
    if (!sent) prompts_->message(QStringLiteral("无法发送邮件!"));
    emit mailProgramEnded(sent);
}

}  // namespace folivo
