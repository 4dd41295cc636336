// The text a reader sees of a text page, read straight from the page's GBK bytes into the form
// that searches it: UTF-8 (findableText), or the folded form find keeps for as long as a book is
// open (FoldedText), as compact as the GBK it came from.
//
// What the reader sees: the page decoded as gbkToUtf8 decodes it; for an HTML page tags,
// comments, scripts, styles and the head's title left out and entities replaced by their
// characters; runs of white space made one space, none at either end.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace folivo {

// Where `needle` (not empty) first stands in `text` from `from` on, or npos: a byte search that
// looks at thirty-two places at once, by the needle's first and last bytes.
size_t findBytes(std::string_view text, std::string_view needle, size_t from = 0);

// The text of a page file (a text page's format code: TXT or HTM), in UTF-8.
std::string findableText(std::string_view pageFile, uint16_t format);

// A letter folding changed: where, and what it was.
struct CaseChange {
    int32_t position;
    char16_t original;
};
// Latin letters (ASCII, accented and full-width ones) case folded, everything else as it is; the
// same length as `text`, so positions in the folded text are positions in the text. `changes`
// (may be null) receives, in order, every letter it changed.
QString foldForFind(QString text, std::vector<CaseChange>* changes = nullptr);
// The words as they are searched: white space made single spaces, trimmed, folded.
QString findQuery(const QString& words);

// A page's text folded as foldForFind folds it, with what folding changed, so the text as the page
// writes it can be given back around a place found.
class FoldedText {
public:
    FoldedText() = default;
    static FoldedText ofPage(std::string_view pageFile, uint16_t format);
    // What to search for: words as findQuery gives them, in this form.
    static std::string key(const QString& query);

    struct Hits {
        int count = 0;
        size_t first = 0;  // where the first stands
    };
    // The places `key` stands, each a whole run of characters, none overlapping another.
    Hits find(std::string_view key) const;
    // The text as the page writes it: `units` UTF-16 units (fewer at the start) up to `at`, the
    // characters from `at` to `end`, and `units` from `at` on (fewer at the end). Every place
    // is one find gave, or its end.
    QString writtenBefore(size_t at, int units) const;
    QString written(size_t at, size_t end) const;
    QString writtenAfter(size_t at, int units) const;

    size_t memoryBytes() const { return text_.capacity() + cased_.capacity(); }
    std::string_view bytes() const { return text_; }  // for the benchmark's floor

private:
    // Decodes from `from` (a character's start) while `more` says so; UTF-16 units out.
    template <class More>
    QString decode(size_t from, More more) const;

    std::string text_;
    std::string cased_;  // the letters folding changed, in order (see page_text.cpp)
};

}  // namespace folivo
