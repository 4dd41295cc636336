#include "pdfplugin/pdf_document.h"

#include <poppler-qt6.h>

#include "app/core/gbk.h"

namespace folivo::pdf {
namespace {

// Chinese, Japanese and Korean characters are written without spaces between words, so Poppler
// hands a whole line of them over as one word. Each such character becomes a word of its own,
// which lets a search term start at any character; runs of other characters stay together.
bool isCjk(char32_t c)
{
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

void addWord(const QString& text, const QRectF& rect, std::vector<PdfWord>& out)
{
    const QByteArray utf8 = text.toUtf8();
    out.push_back({utf8ToGbk(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))), rect});
}

void splitWord(const Poppler::TextBox& box, std::vector<PdfWord>& out)
{
    const QString text = box.text();
    const QList<uint> chars = text.toUcs4();
    bool anyCjk = false;
    for (uint c : chars) anyCjk = anyCjk || isCjk(c);
    // Poppler keeps one box per UTF-16 unit; without that, the word's box is all we have.
    if (!anyCjk || text.size() != chars.size()) {
        addWord(text, box.boundingBox(), out);
        return;
    }
    QString run;
    QRectF runRect;
    auto flush = [&] {
        if (!run.isEmpty()) addWord(run, runRect, out);
        run.clear();
        runRect = QRectF();
    };
    for (int i = 0; i < text.size(); ++i) {
        const QRectF r = box.charBoundingBox(i);
        if (isCjk(chars[i])) {
            flush();
            addWord(text.mid(i, 1), r, out);
        } else {
            run += text[i];
            runRect = runRect.isNull() ? r : runRect.united(r);
        }
    }
    flush();
}

}  // namespace

std::unique_ptr<PdfDocument> PdfDocument::open(const QString& path, QString* error)
{
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return std::unique_ptr<PdfDocument>();
    };
    std::unique_ptr<Poppler::Document> doc = Poppler::Document::load(path);
    if (!doc) return fail(QStringLiteral("无法打开 PDF 文件：文件不存在或已损坏。"));
    if (doc->isLocked()) return fail(QStringLiteral("无法打开 PDF 文件：文件有密码保护。"));
    if (doc->numPages() <= 0) return fail(QStringLiteral("无法打开 PDF 文件：文件中没有页面。"));
    doc->setRenderHint(Poppler::Document::Antialiasing, true);
    doc->setRenderHint(Poppler::Document::TextAntialiasing, true);
    return std::unique_ptr<PdfDocument>(new PdfDocument(std::move(doc)));
}

PdfDocument::PdfDocument(std::unique_ptr<Poppler::Document> doc) : doc_(std::move(doc)) {}

PdfDocument::~PdfDocument() = default;

int PdfDocument::pageCount() const
{
    return doc_->numPages();
}

QSizeF PdfDocument::pageSize(int page) const
{
    if (page < 0 || page >= pageCount()) return {};
    std::unique_ptr<Poppler::Page> p = doc_->page(page);
    return p ? p->pageSizeF() : QSizeF();
}

QImage PdfDocument::render(int page, double scale) const
{
    if (page < 0 || page >= pageCount() || scale <= 0) return {};
    std::unique_ptr<Poppler::Page> p = doc_->page(page);
    if (!p) return {};
    return p->renderToImage(72.0 * scale, 72.0 * scale);
}

QImage PdfDocument::render(int page, double scale, const QRect& area) const
{
    if (page < 0 || page >= pageCount() || scale <= 0 || area.isEmpty()) return {};
    std::unique_ptr<Poppler::Page> p = doc_->page(page);
    if (!p) return {};
    return p->renderToImage(72.0 * scale, 72.0 * scale, area.x(), area.y(), area.width(), area.height());
}

const std::vector<PdfWord>& PdfDocument::words(int page)
{
    auto it = words_.find(page);
    if (it != words_.end()) return it->second;
    // A document is mostly one page of a book; a long one keeps only the pages seen lately.
    if (words_.size() >= kWordCacheLimit) words_.clear();
    std::vector<PdfWord>& list = words_[page];
    if (page < 0 || page >= pageCount()) return list;
    if (std::unique_ptr<Poppler::Page> p = doc_->page(page)) {
        for (const std::unique_ptr<Poppler::TextBox>& box : p->textList()) splitWord(*box, list);
    }
    return list;
}

}  // namespace folivo::pdf
