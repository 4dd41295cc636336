// One PDF file opened with Poppler: its pages' sizes, rendering, and each page's words with their
// rectangles (GBK text, rectangles in points from the page's top-left corner). Qt Gui only.
#pragma once

#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Poppler {
class Document;
}

namespace folivo::pdf {

struct PdfWord {
    std::string text;  // GBK
    QRectF rect;       // points, origin top-left of the page
};

class PdfDocument {
public:
    // Null with `error` set when the file is missing, damaged, locked or has no pages.
    static std::unique_ptr<PdfDocument> open(const QString& path, QString* error = nullptr);
    ~PdfDocument();

    int pageCount() const;
    // Size of a page in points; empty for a page number out of range.
    QSizeF pageSize(int page) const;
    // The page at `scale` pixels per point (1.0 = 72 dpi), antialiased. Null on failure.
    QImage render(int page, double scale) const;
    // Only the part `area` (pixels at that scale, from the page's top-left) of the page.
    QImage render(int page, double scale, const QRect& area) const;
    // The words of a page in reading order, extracted once and kept. Empty out of range.
    const std::vector<PdfWord>& words(int page);

private:
    static constexpr std::size_t kWordCacheLimit = 16;
    explicit PdfDocument(std::unique_ptr<Poppler::Document> doc);
    std::unique_ptr<Poppler::Document> doc_;
    std::unordered_map<int, std::vector<PdfWord>> words_;
};

}  // namespace folivo::pdf
