/*
 * Lets the user pick a category, file name and worker count for a download, and hands the choice
 * back through the public fields. The constructor only builds controls; the caller's values enter
 * them once, at the first show or, failing that, at accept. Until then the fields may be set
 * freely; afterwards the controls hold the state. accept checks that state and writes it back to
 * the same fields only when every check has passed, so a refused or cancelled dialog leaves the
 * caller's values as they were.
 */
#include "net/views/download_settings_dialog.h"

#include "app/core/app_settings.h"
#include "net/download/down_task.h"
#include "store/library.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>

#include <memory>
#include <vector>

namespace folivo::net {
namespace {

// Both limits serve the arrow buttons, the check at OK and the text of the refusal, so changing
// them here changes all three. The field itself takes up to four digits, whatever the limits are.
constexpr unsigned kFewestThreads = 1;
constexpr unsigned kMostThreads = 10;

QString tr8(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

QString fromPath(const std::string& path)
{
    return QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
}

// Dialog units of the dialog's template, as pixels of its 9-point font.
QRect dlu(int x, int y, int w, int h)
{
    // Integer arithmetic rounds down: a width of 33 units becomes 49 pixels, and the dialog's 223
    // by 209 units become 334 by 313.
    auto px = [](int v) { return v * 3 / 2; };
    return {px(x), px(y), px(w), px(h)};
}

// "<root>/LOCAL/", the folder the categories live in.
std::string localFolder()
{
    return libraryLocalDir() + "/";
}

}  // namespace

DownloadSettingsDialog::DownloadSettingsDialog(std::string name, bool fixed, QWidget* parent)
    : QDialog(parent), fileName(std::move(name)), fixed_(fixed)
{
    setObjectName("DownloadSettingsDialog");
    setWindowTitle(tr8("下载设置"));
    QFont f = font();
    f.setPointSize(9);
    setFont(f);
    setFixedSize(dlu(0, 0, 223, 209).size());

    auto* folderLabel = new QLabel(tr8("资料目录"), this);
    // The template's box is widened to the right and by two pixels above and below to give the
    // text room: 49 by 12 pixels become 69 by 16.
    folderLabel->setGeometry(dlu(7, 7, 33, 8).adjusted(0, -2, 20, 2));
    tree_ = new QTreeWidget(this);
    tree_->setObjectName("CategoryTree");
    tree_->setHeaderHidden(true);
    tree_->setGeometry(dlu(7, 23, 209, 126));
    auto* nameLabel = new QLabel(tr8("文件名："), this);
    nameLabel->setGeometry(dlu(7, 153, 33, 8).adjusted(0, -2, 10, 2));
    nameEdit_ = new QLineEdit(this);
    nameEdit_->setObjectName("FileName");
    nameEdit_->setGeometry(dlu(42, 151, 174, 13));
    auto* threadLabel = new QLabel(tr8("线程数"), this);
    threadLabel->setGeometry(dlu(154, 10, 25, 8).adjusted(-8, -2, 8, 2));
    // Numbers only; a count outside 1-10 is refused at OK, never brought into range silently.
    threadEdit_ = new QLineEdit(this);
    threadEdit_->setObjectName("ThreadCount");
    // The pattern also matches an empty field, so the user can clear it before typing. Four digits
    // at most keep typed text far from integer overflow. Qt applies a validator to typing only,
    // not to setText, so loadControls can still show a larger count, which accept then refuses.
    threadEdit_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,4}"), threadEdit_));
    threadEdit_->setGeometry(dlu(184, 8, 21, 12));
    up_ = new QToolButton(this);
    up_->setArrowType(Qt::UpArrow);
    down_ = new QToolButton(this);
    down_->setArrowType(Qt::DownArrow);
    const QRect spin = dlu(205, 7, 11, 12);
    up_->setGeometry(spin.x(), spin.y(), spin.width(), spin.height() / 2);
    // The lower button takes what the halving leaves over, so the two fill the area without a gap
    // even at an odd height. Here 18 pixels split into 9 and 9.
    down_->setGeometry(spin.x(), spin.y() + spin.height() / 2, spin.width(), spin.height() - spin.height() / 2);
    connect(up_, &QToolButton::clicked, this, [this] { stepThreads(1); });
    connect(down_, &QToolButton::clicked, this, [this] { stepThreads(-1); });
    redownloadBox_ = new QCheckBox(tr8("重新下载已下载的内容"), this);
    redownloadBox_->setGeometry(dlu(7, 172, 112, 10));
    imagesBox_ = new QCheckBox(tr8("下载图片"), this);
    imagesBox_->setGeometry(dlu(123, 172, 48, 10));
    textBox_ = new QCheckBox(tr8("下载文本"), this);
    textBox_->setGeometry(dlu(172, 172, 48, 10));
    ok_ = new QPushButton(tr8("下载"), this);
    ok_->setGeometry(dlu(49, 188, 50, 14));
    ok_->setDefault(true);
    cancel_ = new QPushButton(tr8("退出"), this);
    cancel_->setGeometry(dlu(123, 188, 50, 14));
    connect(ok_, &QPushButton::clicked, this, &DownloadSettingsDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    // This default can be replaced after construction. It blocks until the user answers, and
    // accept relies on getting the pressed button back from it.
    ask = [this](QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons) {
        QMessageBox box(icon, tr8("消息"), text, buttons, this);
        return static_cast<QMessageBox::StandardButton>(box.exec());
    };
}

void DownloadSettingsDialog::showEvent(QShowEvent* event)
{
    // Only the first show loads the values, so hiding and showing the dialog again keeps what the
    // user has entered.
    if (!loaded_) loadControls();
    QDialog::showEvent(event);
}

void DownloadSettingsDialog::loadControls()
{
    loaded_ = true;
    fillTree();
    nameEdit_->setText(fromPath(fileName));
    threadEdit_->setText(QString::number(threadCount));
    redownloadBox_->setChecked(redownload != 0);
    // What the book offers is shown; the choice is not the user's.
    imagesBox_->setChecked((flags & kWantImages) == kWantImages);
    // All bits of the mask must be set for the box to be checked; a partial match counts as not
    // offered.
    textBox_->setChecked((flags & kWantText) == kWantText);
    imagesBox_->setEnabled(false);
    textBox_->setEnabled(false);
    // A fixed target can be seen but not changed. Thread count and redownload stay editable in
    // both modes.
    tree_->setEnabled(!fixed_);
    nameEdit_->setEnabled(!fixed_);
}

void DownloadSettingsDialog::fillTree()
{
    tree_->clear();
    QStyle* style = QApplication::style();
    auto* root = new QTreeWidgetItem(tree_, QStringList{tr8("本地资料")});
    root->setIcon(0, style->standardIcon(QStyle::SP_DirHomeIcon));
    // The category to preselect: the part of targetDirectory below "LOCAL/", name by name.
    std::vector<std::string> wanted;
    const std::string local = localFolder();
    if (targetDirectory.size() > local.size() && targetDirectory.compare(0, local.size(), local) == 0) {
        // The rest is cut at slashes and empty names are skipped. "<root>/LOCAL/A/B/" gives {"A",
        // "B"}, with or without the final slash. A directory outside LOCAL, or LOCAL itself,
        // leaves the list empty, and then the root gets selected.
        std::string rest = targetDirectory.substr(local.size());
        size_t from = 0;
        while (from < rest.size()) {
            size_t slash = rest.find('/', from);
            if (slash == std::string::npos) slash = rest.size();
            if (slash > from) wanted.push_back(rest.substr(from, slash - from));
            from = slash + 1;
        }
    }
    QTreeWidgetItem* selected = nullptr;
    struct Level {
        QTreeWidgetItem* item;
        const std::vector<library::CategoryNode>* nodes;
        size_t matched;  // names of `wanted` matched down to here (npos: off the path)
    };
    // The stack below holds pointers into this tree, so it must stay alive and unchanged until the
    // loop ends.
    const std::vector<library::CategoryNode> nodes = library::categoryTree(libraryLocalDir());
    std::vector<Level> pending{{root, &nodes, 0}};
    while (!pending.empty()) {
        // Taken as a copy, because the push_back calls in the loop below may move the vector's
        // storage. Taking levels from the back does not disturb the display order: siblings are
        // added in one pass under their own parent.
        const Level level = pending.back();
        pending.pop_back();
        for (const library::CategoryNode& node : *level.nodes) {
            auto* item = new QTreeWidgetItem(level.item, QStringList{fromPath(node.name)});
            item->setIcon(0, style->standardIcon(QStyle::SP_DirIcon));
            // A node starts off the path and gets on it only if its parent was on it and its own
            // name is the next one wanted. For {"A", "B"} the root has 0, A gets 1 and B below it
            // gets 2, which is the full length, so B is selected. A "B" below another category
            // stays at npos.
            size_t matched = std::string::npos;
            if (level.matched != std::string::npos && level.matched < wanted.size() &&
                library::sameNameIgnoringCase(node.name, wanted[level.matched])) {
                matched = level.matched + 1;
                if (matched == wanted.size() && !selected) selected = item;
            }
            pending.push_back({item, &node.children, matched});
        }
    }
    // With no category to preselect, the root is opened so that the first level is visible, and it
    // becomes the selection itself.
    if (!selected) {
        root->setExpanded(true);
        selected = root;
    }
    tree_->setCurrentItem(selected);
    tree_->scrollToItem(selected);
}

void DownloadSettingsDialog::stepThreads(int delta)
{
    bool ok = false;
    const int now = threadEdit_->text().toInt(&ok);
    // Steps are clamped to the limits: 5 goes to 6 or 4, 10 stays at 10 on the way up, and 9999
    // drops to 10 at once. An empty field becomes 1 with either arrow.
    const int next = std::clamp(ok ? now + delta : static_cast<int>(kFewestThreads), static_cast<int>(kFewestThreads),
                                static_cast<int>(kMostThreads));
    threadEdit_->setText(QString::number(next));
}

std::string DownloadSettingsDialog::selectedDirectory() const
{
    std::vector<std::string> names;
    // Walks from the current item up to the root, putting each name in front. The root has no
    // parent and is left out, since localFolder already stands for it: B below A gives
    // "<root>/LOCAL/A/B/", the root alone just "<root>/LOCAL/".
    for (const QTreeWidgetItem* item = tree_->currentItem(); item && item->parent(); item = item->parent())
        names.insert(names.begin(), item->text(0).toStdString());
    std::string dir = localFolder();
    for (const std::string& n : names) dir += n + "/";
    return dir;
}

QMessageBox::StandardButton DownloadSettingsDialog::tell(QMessageBox::Icon icon, const QString& text,
                                                         QMessageBox::StandardButtons buttons)
{
    // Without a callback the answer is NoButton, which the overwrite question treats as a refusal.
    return ask ? ask(icon, text, buttons) : QMessageBox::NoButton;
}

void DownloadSettingsDialog::accept()
{
    // Accepting a dialog that was never shown must work on the caller's values, not on empty
    // controls.
    if (!loaded_) loadControls();
    bool numeric = false;
    const unsigned threads = threadEdit_->text().toUInt(&numeric);
    if (!numeric || threads < kFewestThreads || threads > kMostThreads) {
        tell(QMessageBox::Warning, tr8("请输入一个介于 %1 和 %2 之间的整数。").arg(kFewestThreads).arg(kMostThreads));
        threadEdit_->setFocus();
        threadEdit_->selectAll();
        return;
    }
    // The current item can stay current after it has been deselected, so both are tested. The root
    // counts as a choice too.
    const bool chosen = tree_->currentItem() && tree_->currentItem()->isSelected();
    if (!fixed_ && !chosen) {
        tell(QMessageBox::NoIcon, tr8("请选择图书分类!"));
        return;
    }
    const QString name = nameEdit_->text();
    if (!fixed_) {
        // The target's name is checked only where the user types it: a fixed target is a book
        // that exists already.
        if (name.trimmed().isEmpty()) {
            tell(QMessageBox::NoIcon, tr8("文件名不能为空!"));
            nameEdit_->setFocus();
            return;
        }
        for (const QChar c : name) {
            if (QStringLiteral("/\\:*?\"<>|").contains(c)) {
                tell(QMessageBox::NoIcon, tr8("文件名中不能含有下列字符：/\\:*?\"<>|"));
                nameEdit_->setFocus();
                return;
            }
            // The category test also covers U+0080 to U+009F, beyond the ASCII control characters
            // named before it.
            if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control) {
                tell(QMessageBox::NoIcon, tr8("文件名中不能含有控制字符!"));
                nameEdit_->setFocus();
                return;
            }
        }
        const std::string directory = selectedDirectory();
        const std::string file = name.toStdString();
        // Asked last, once the name is known to be valid. Anything but Yes returns to the open
        // dialog with nothing written back.
        if (!findBookFile(directory, file).empty() &&
            tell(QMessageBox::Information, tr8("同名的图书已经存在，是否覆盖?"), QMessageBox::Yes | QMessageBox::No) !=
                QMessageBox::Yes)
            return;
        targetDirectory = directory;
        fileName = file;
    }
    // From here nothing can fail. With a fixed target, fileName and targetDirectory keep the
    // caller's values.
    threadCount = threads;
    redownload = redownloadBox_->isChecked() ? 1 : 0;
    // Rebuilt from the two boxes alone, so other bits the caller had in flags do not come back.
    flags = static_cast<std::uint8_t>((imagesBox_->isChecked() ? kWantImages : 0) |
                                      (textBox_->isChecked() ? kWantText : 0));
    QDialog::accept();
}

}  // namespace folivo::net
