#include "store/views/find_bar.h"

#include "app/core/app_state.h"
#include "app/core/messages.h"
#include "store/catalog_text.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace folivo {
namespace {

QString tr8(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// How long the typing must rest before a search starts.
constexpr int kTypingPauseMs = 250;
// The hit list never takes the whole pane from the catalog.
constexpr int kHitListHeight = 220;
constexpr int kHtmlRole = Qt::UserRole + 1;

// A hit's row: its title on one line, the snippet with the words marked below it.
class HitDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        opt.text.clear();
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        QTextDocument doc;
        prepare(doc, index, option.rect.width());
        painter->save();
        painter->translate(option.rect.topLeft());
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette = option.palette;
        if (option.state & QStyle::State_Selected)
            context.palette.setColor(QPalette::Text, option.palette.color(QPalette::HighlightedText));
        doc.documentLayout()->draw(painter, context);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QTextDocument doc;
        // The rows are as wide as the list's viewport; the option often carries no width here.
        const auto* list = qobject_cast<const QAbstractItemView*>(option.widget);
        prepare(doc, index, list ? list->viewport()->width() : std::max(option.rect.width(), 200));
        return {static_cast<int>(doc.idealWidth()), static_cast<int>(doc.size().height())};
    }

private:
    static void prepare(QTextDocument& doc, const QModelIndex& index, int width)
    {
        doc.setDocumentMargin(3);
        doc.setHtml(index.data(kHtmlRole).toString());
        doc.setTextWidth(width);
    }
};

}  // namespace

FindBar::FindBar(OpenBook& book, QWidget* parent)
    : QWidget(parent), book_(book),
      finder_({[this](int done, int total, std::vector<FindHit> hits) { progress(done, total, std::move(hits)); },
               [this] { finished(); }})
{
    setObjectName(QStringLiteral("FindBar"));
    edit_ = new QLineEdit(this);
    edit_->setPlaceholderText(tr8("在书中查找"));
    status_ = new QLabel(this);
    auto* close = new QToolButton(this);
    close->setText(QStringLiteral("×"));
    close->setAutoRaise(true);
    close->setToolTip(tr8("关闭查找"));
    hits_ = new QListWidget(this);
    hits_->setItemDelegate(new HitDelegate(hits_));
    hits_->setWordWrap(true);
    hits_->setResizeMode(QListView::Adjust);  // row heights follow the pane's width
    hits_->setUniformItemSizes(false);
    hits_->hide();

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(edit_, 1);
    row->addWidget(status_);
    row->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    layout->addLayout(row);
    layout->addWidget(hits_);

    typing_.setSingleShot(true);
    typing_.setInterval(kTypingPauseMs);
    connect(&typing_, &QTimer::timeout, this, [this] { startNow(); });
    connect(edit_, &QLineEdit::textChanged, this, [this] { wordsChanged(); });
    connect(edit_, &QLineEdit::returnPressed, this,
            [this] { step(QApplication::keyboardModifiers() & Qt::ShiftModifier); });
    connect(close, &QToolButton::clicked, this, [this] { closeBar(); });
    connect(hits_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { openHit(hits_->row(item), false); });
    connect(hits_, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { openHit(hits_->row(item), false); });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] { closeBar(); });

    book_.addObserver(this);
    hide();
}

FindBar::~FindBar()
{
    finder_.close();
    book_.removeObserver(this);
}

QWidget* FindBar::paneWith(QWidget* catalog)
{
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(this);
    layout->addWidget(catalog, 1);
    return pane;
}

void FindBar::showEvent(QShowEvent* event)
{
    // The clear button's icon is a theme lookup: paid when the bar is first shown, not at every
    // start of the program, which makes the bar hidden.
    edit_->setClearButtonEnabled(true);
    QWidget::showEvent(event);
}

void FindBar::showBar()
{
    show();
    edit_->setFocus(Qt::ShortcutFocusReason);
    edit_->selectAll();
    if (!edit_->text().isEmpty() && searched_ != edit_->text()) startNow();
}

void FindBar::closeBar()
{
    typing_.stop();
    // A search cut short is done again when the bar comes back.
    if (finder_.searching()) searched_.clear();
    finder_.cancel();
    hide();
}

// ---- the book ------------------------------------------------------------------------------

void FindBar::catalogCleared()
{
    // The book closes or another opens: its search stops and its index goes with it.
    typing_.stop();
    finder_.close();
    found_.clear();
    hits_->clear();
    hits_->hide();
    status_->clear();
    searched_.clear();
    markEntry_ = marksEntry_ = -1;
}

void FindBar::catalogShown()
{
    std::vector<int> pages;
    const std::vector<CatalogEntry>& entries = book_.entries();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entryOpensPage(entries[i])) pages.push_back(static_cast<int>(i));
    if (const auto* storage = book_.storage()) finder_.open(*storage, std::move(pages));
    if (isVisible() && !edit_->text().isEmpty()) startNow();
}

// ---- searching -----------------------------------------------------------------------------

void FindBar::wordsChanged()
{
    // The search of the old words stops at once; the new one waits for the typing to rest.
    finder_.cancel();
    typing_.start();
}

void FindBar::startNow()
{
    typing_.stop();
    searched_ = edit_->text();
    found_.clear();
    hits_->clear();
    hits_->hide();
    markEntry_ = marksEntry_ = -1;
    total_ = 0;
    if (findQuery(searched_).isEmpty()) {
        finder_.cancel();
        status_->clear();
        return;
    }
    if (!book_.hasBook() || !book_.rowsShown()) {
        status_->setText(tr8("没有打开的图书"));
        return;
    }
    status_->setText(tr8("查找中"));
    finder_.find(searched_);
}

void FindBar::progress(int done, int total, std::vector<FindHit> hits)
{
    total_ = total;
    for (FindHit& hit : hits) {
        addHitItem(hit);
        found_.push_back(std::move(hit));
    }
    if (!found_.empty() && hits_->isHidden()) {
        hits_->show();
        // Its rows are measured at its width, known once it has been laid out.
        QTimer::singleShot(0, this, [this] { fitHitList(); });
    } else if (!found_.empty()) {
        fitHitList();
    }
    if (done < total) status_->setText(tr8("查找中 %1/%2").arg(done).arg(total));
    if (openFirst_ && !found_.empty()) {
        openFirst_ = false;
        openHit(0, false);
    }
}

void FindBar::finished()
{
    openFirst_ = false;
    const int read = finder_.pagesIndexed();
    QString text = read == 0 ? tr8("没有文本页") : found_.empty() ? tr8("没有找到") : tr8("%1 页").arg(found_.size());
    // A book read from the server holds only the pages fetched so far: say how many were searched.
    if (book_.isRemote() && read < total_) text += tr8(" (已取得 %1/%2 页)").arg(read).arg(total_);
    status_->setText(text);
}

void FindBar::fitHitList()
{
    // As tall as its rows, up to a part of the pane: the catalog keeps the rest.
    int height = 2 * hits_->frameWidth();
    for (int row = 0; row < hits_->count() && height < kHitListHeight; ++row) height += hits_->sizeHintForRow(row);
    hits_->setFixedHeight(std::min(height, kHitListHeight));
}

void FindBar::addHitItem(const FindHit& hit)
{
    const std::vector<CatalogEntry>& entries = book_.entries();
    QString title;
    if (hit.entry >= 0 && static_cast<size_t>(hit.entry) < entries.size()) {
        const CatalogEntry& e = entries[static_cast<size_t>(hit.entry)];
        title = fromGbk(fixedField(e.title, sizeof e.title));
    }
    const QString count = hit.count > 1 ? tr8(" (%1处)").arg(hit.count) : QString();
    auto* item = new QListWidgetItem(title + count + QLatin1Char('\n') + hit.before + hit.match + hit.after, hits_);
    item->setData(Qt::UserRole, hit.entry);
    item->setData(kHtmlRole, QStringLiteral("<b>%1</b>%2<br>%3<span style=\"background-color:#ffd54f\">%4</span>%5")
                                 .arg(title.toHtmlEscaped(), count.toHtmlEscaped(), hit.before.toHtmlEscaped(),
                                      hit.match.toHtmlEscaped(), hit.after.toHtmlEscaped()));
}

// ---- hits and marks ------------------------------------------------------------------------

void FindBar::openHit(int row, bool backward)
{
    if (row < 0 || static_cast<size_t>(row) >= found_.size()) return;
    hits_->setCurrentRow(row);
    const int entry = found_[static_cast<size_t>(row)].entry;
    // A click is also an activation on some desktops: the page on its way is not asked for again.
    if (markEntry_ == entry && book_.currentEntry() == entry) return;
    markEntry_ = entry;
    markBackward_ = backward;
    marksEntry_ = -1;
    // The words are in the page's text: a book that shows its pictures shows that text now, as
    // the "show text" command would.
    const bool toText = !showText && (book_.header().flags & kBookHasText) != 0;
    if (toText) showText = true;
    if (book_.currentEntry() == entry && !toText) {
        pageLoaded();  // already on screen: nothing loads again
        return;
    }
    // As a move to that page number: the tree's row is chosen and the page opens.
    book_.handle()->send(UM_PAGE_GOTO, static_cast<WParam>(entry + 1));
}

void FindBar::pageLoaded()
{
    const int entry = book_.currentEntry();
    if (entry < 0 || searched_.isEmpty() || !isVisible()) return;
    const bool asked = markEntry_ == entry;
    const bool hit = std::any_of(found_.begin(), found_.end(), [entry](const FindHit& h) { return h.entry == entry; });
    if (!asked && !hit) return;
    const bool backward = asked && markBackward_;
    markEntry_ = -1;
    marksEntry_ = -1;
    if (!markWords) return;
    QPointer<FindBar> guard(this);
    markWords(searched_, backward, [guard, entry](int active, int count) {
        if (!guard) return;
        guard->marksEntry_ = entry;
        guard->marksActive_ = active;
        guard->marksCount_ = count;
    });
}

void FindBar::step(bool backward)
{
    if (searched_ != edit_->text()) {
        // The words were changed and not searched yet: search, then open the first hit.
        openFirst_ = true;
        startNow();
        return;
    }
    if (found_.empty()) return;
    const int entry = book_.currentEntry();
    int row = -1;
    for (size_t i = 0; i < found_.size(); ++i)
        if (found_[i].entry == entry) row = static_cast<int>(i);
    if (row >= 0 && marksEntry_ == entry && marksCount_ > 0 && markWords) {
        // The marks of this page first, then the next hit's page.
        const bool more = backward ? marksActive_ > 1 : marksActive_ < marksCount_;
        if (more) {
            QPointer<FindBar> guard(this);
            markWords(searched_, backward, [guard, entry](int active, int count) {
                if (!guard || guard->marksEntry_ != entry) return;
                guard->marksActive_ = active;
                guard->marksCount_ = count;
            });
            return;
        }
    } else if (row >= 0 && marksEntry_ != entry) {
        markEntry_ = entry;
        markBackward_ = backward;
        pageLoaded();
        return;
    }
    const int count = static_cast<int>(found_.size());
    int next = 0;
    if (row >= 0) {
        next = (row + (backward ? count - 1 : 1)) % count;
    } else {
        // Off the hits: the first one after the page on screen (before it, going back).
        next = backward ? count - 1 : 0;
        for (int i = 0; i < count; ++i) {
            const int e = found_[static_cast<size_t>(i)].entry;
            if (!backward && e > entry) {
                next = i;
                break;
            }
            if (backward && e < entry) next = i;
        }
    }
    openHit(next, backward);
}

}  // namespace folivo
