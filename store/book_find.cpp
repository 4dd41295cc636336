#include "store/book_find.h"

#include "app/core/gbk.h"
#include "app/core/qt_window.h"
#include "store/book_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace folivo {
namespace {

// Characters of context a hit shows before and after the words.
constexpr int kSnippetBefore = 24;
constexpr int kSnippetAfter = 48;
// A search tells its progress at most this often (a short book only at its end).
constexpr auto kReportEvery = std::chrono::milliseconds(100);

struct NamedEntity {
    const char* name;
    char16_t ch;
};
// The entities text pages use; an unknown name stays as it is written.
constexpr NamedEntity kEntities[] = {
    {"amp", u'&'},         {"lt", u'<'},         {"gt", u'>'},          {"quot", u'"'},        {"apos", u'\''},
    {"nbsp", u' '},        {"copy", u'\u00a9'},  {"reg", u'\u00ae'},    {"middot", u'\u00b7'}, {"mdash", u'\u2014'},
    {"ndash", u'\u2013'},  {"ldquo", u'\u201c'}, {"rdquo", u'\u201d'},  {"lsquo", u'\u2018'},  {"rsquo", u'\u2019'},
    {"hellip", u'\u2026'}, {"times", u'\u00d7'}, {"divide", u'\u00f7'}, {"deg", u'\u00b0'},    {"plusmn", u'\u00b1'},
    {"laquo", u'\u00ab'},  {"raquo", u'\u00bb'}, {"bull", u'\u2022'},   {"yen", u'\u00a5'},    {"sect", u'\u00a7'},
    {"para", u'\u00b6'},   {"ensp", u' '},       {"emsp", u' '},        {"thinsp", u' '},
};

bool isSpace(QChar c)
{
    const char16_t u = c.unicode();
    return u == ' ' || u == '\t' || u == '\n' || u == '\r' || u == '\f' || u == 0xa0;
}

bool isAsciiLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

// The tag's name in lower case, starting at `from` (just after "<" or "</").
QString tagName(const QString& s, qsizetype from)
{
    qsizetype end = from;
    while (end < s.size() && (s[end].isLetterOrNumber())) ++end;
    return s.mid(from, end - from).toLower();
}

// Tags after which the text goes on on a new line: they part the words on either side.
bool partsWords(const QString& name)
{
    static const char* const names[] = {"p",  "br", "div",        "h1",  "h2",    "h3",     "h4",   "h5", "h6",
                                        "li", "tr", "td",         "th",  "table", "ul",     "ol",   "dl", "dt",
                                        "dd", "hr", "blockquote", "pre", "body",  "center", "title"};
    const QByteArray n = name.toLatin1();
    return std::any_of(std::begin(names), std::end(names), [&n](const char* x) { return n == x; });
}

// The end of a tag opened at `lt` (the position after its ">"), quotes inside it respected.
qsizetype tagEnd(const QString& s, qsizetype lt)
{
    QChar quote;
    for (qsizetype i = lt + 1; i < s.size(); ++i) {
        const QChar c = s[i];
        if (!quote.isNull()) {
            if (c == quote) quote = QChar();
        } else if (c == u'"' || c == u'\'') {
            quote = c;
        } else if (c == u'>') {
            return i + 1;
        }
    }
    return s.size();
}

// After an element whose content is not text (script, style, the head's title): past its end tag.
qsizetype skipElement(const QString& s, qsizetype from, const QString& name)
{
    const qsizetype close = s.indexOf(QStringLiteral("</") + name, from, Qt::CaseInsensitive);
    return close < 0 ? s.size() : tagEnd(s, close);
}

// An entity at `amp` ("&...;"): its character and the position after it, or false.
bool readEntity(const QString& s, qsizetype amp, QString& out, qsizetype& next)
{
    const qsizetype semi = s.indexOf(u';', amp + 1);
    if (semi < 0 || semi - amp > 10 || semi == amp + 1) return false;
    const QString body = s.mid(amp + 1, semi - amp - 1);
    if (body.startsWith(u'#')) {
        bool ok = false;
        const uint code = body.size() > 1 && (body[1] == u'x' || body[1] == u'X') ? body.mid(2).toUInt(&ok, 16)
                                                                                  : body.mid(1).toUInt(&ok, 10);
        if (!ok || code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        const char32_t c = code == 0xa0 ? U' ' : char32_t(code);
        out = QString::fromUcs4(&c, 1);
    } else {
        const QByteArray name = body.toLatin1();
        const auto it = std::find_if(std::begin(kEntities), std::end(kEntities),
                                     [&name](const NamedEntity& e) { return name == e.name; });
        if (it == std::end(kEntities)) return false;
        out = QChar(it->ch);
    }
    next = semi + 1;
    return true;
}

// Text whose runs of white space become one space, with none at either end.
class SpacedText {
public:
    explicit SpacedText(qsizetype capacity) { out_.reserve(capacity); }
    void put(QChar c)
    {
        if (isSpace(c)) {
            if (!space_) out_ += u' ';
            space_ = true;
        } else {
            out_ += c;
            space_ = false;
        }
    }
    QString take()
    {
        if (out_.endsWith(u' ')) out_.chop(1);
        out_.squeeze();  // kept for as long as the book is open: no room for the tags it lost
        return std::move(out_);
    }

private:
    QString out_;
    bool space_ = true;  // no space at the start
};

// The text a reader sees of an HTML page.
QString textOfHtml(const QString& s)
{
    SpacedText text(s.size());
    auto put = [&text](QChar c) { text.put(c); };
    qsizetype i = 0;
    while (i < s.size()) {
        const QChar c = s[i];
        if (c == u'<') {
            if (s.mid(i, 4) == QLatin1String("<!--")) {
                const qsizetype end = s.indexOf(QLatin1String("-->"), i + 4);
                i = end < 0 ? s.size() : end + 3;
                continue;
            }
            const bool closing = i + 1 < s.size() && s[i + 1] == u'/';
            const qsizetype nameAt = i + (closing ? 2 : 1);
            const bool isTag = nameAt < s.size() && (isAsciiLetter(s[nameAt]) || s[nameAt] == u'!' ||
                                                     s[nameAt] == u'?' || (closing && s[nameAt] == u'>'));
            if (!isTag) {
                put(c);  // a "<" that opens no tag is text
                ++i;
                continue;
            }
            const QString name = tagName(s, nameAt);
            i = tagEnd(s, i);
            if (!closing &&
                (name == QLatin1String("script") || name == QLatin1String("style") || name == QLatin1String("title")))
                i = skipElement(s, i, name);
            if (partsWords(name)) put(u' ');
            continue;
        }
        if (c == u'&') {
            QString ch;
            qsizetype next = 0;
            if (readEntity(s, i, ch, next)) {
                for (const QChar x : ch) put(x);
                i = next;
                continue;
            }
        }
        put(c);
        ++i;
    }
    return text.take();
}

QString collapseSpaces(const QString& s)
{
    SpacedText text(s.size());
    for (const QChar c : s) text.put(c);
    return text.take();
}

}  // namespace

QString findableText(std::string_view pageFile, uint16_t format)
{
    const QString text = QString::fromStdString(gbkToUtf8(pageFile));
    const PageFormat* f = findPageFormat(format);
    if (f && std::strcmp(f->extension, "HTM") == 0) return textOfHtml(text);
    return collapseSpaces(text);
}

QString foldForFind(QString text, std::vector<CaseChange>* changes)
{
    QString out = std::move(text);
    QChar* d = out.data();  // no copy for a text the caller hands over
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t u = d[i].unicode();
        char16_t folded = u;
        if (u < 0x80) {
            if (u >= 'A' && u <= 'Z') folded = char16_t(u + 32);
        } else if (!QChar::isSurrogate(u) && QChar::script(u) == QChar::Script_Latin) {
            folded = char16_t(QChar::toCaseFolded(u));
        }
        if (folded != u) {
            d[i] = QChar(folded);
            if (changes) changes->push_back({static_cast<int32_t>(i), u});
        }
    }
    return out;
}

QString findQuery(const QString& words)
{
    return foldForFind(collapseSpaces(words));
}

// ---- the finder ----------------------------------------------------------------------------

struct BookFinder::Index {
    // A page's text is kept folded, with the letters folding changed: the page as written is
    // needed only around a hit, and a twin copy of every page would double the index.
    struct Page {
        bool ready = false;
        QString folded;
        std::vector<CaseChange> cased;  // by position

        // The page as written from `from`, `length` characters.
        QString written(qsizetype from, qsizetype length) const
        {
            QString out = folded.mid(from, length);
            auto it = std::lower_bound(cased.begin(), cased.end(), from,
                                       [](const CaseChange& c, qsizetype at) { return c.position < at; });
            for (; it != cased.end() && it->position < from + out.size(); ++it)
                out[it->position - from] = QChar(it->original);
            return out;
        }
    };
    std::vector<Page> pages;
};

BookFinder::BookFinder(Callbacks callbacks) : callbacks_(std::move(callbacks)), context_(std::make_unique<CallQueue>())
{}

BookFinder::~BookFinder()
{
    stopWorker();
}

void BookFinder::stopWorker()
{
    ++generation_;  // what the stopped search posted already is not told
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    stop_ = false;
    done_ = true;
}

void BookFinder::open(std::shared_ptr<cfb::CompoundStorage> storage, std::vector<int> pageEntries)
{
    stopWorker();
    storage_ = std::move(storage);
    entries_ = std::move(pageEntries);
    index_ = std::make_unique<Index>();
    index_->pages.resize(entries_.size());
}

void BookFinder::close()
{
    stopWorker();
    storage_.reset();
    entries_.clear();
    index_.reset();
}

void BookFinder::cancel()
{
    stopWorker();
}

void BookFinder::find(const QString& words)
{
    stopWorker();
    const QString query = findQuery(words);
    if (query.isEmpty() || !storage_ || !index_) return;
    done_ = false;
    worker_ = std::thread([this, generation = generation_, query] { run(generation, query); });
}

size_t BookFinder::indexBytes() const
{
    if (!index_) return 0;
    size_t bytes = index_->pages.capacity() * sizeof(Index::Page);
    for (const Index::Page& p : index_->pages)
        bytes += static_cast<size_t>(p.folded.capacity()) * sizeof(QChar) + p.cased.capacity() * sizeof(CaseChange);
    return bytes;
}

int BookFinder::pagesIndexed() const
{
    if (!index_) return 0;
    return static_cast<int>(
        std::count_if(index_->pages.begin(), index_->pages.end(), [](const Index::Page& p) { return p.ready; }));
}

void BookFinder::run(int generation, QString query)
{
    // Reports go to the owner's thread and are dropped there once another search has begun.
    auto report = [this, generation](int done, int total, std::vector<FindHit> hits, bool finished) {
        context_->post([this, generation, done, total, hits = std::move(hits), finished]() mutable {
            if (generation != generation_) return;
            if (finished) done_ = true;
            if (callbacks_.progress) callbacks_.progress(done, total, std::move(hits));
            if (finished && callbacks_.finished) callbacks_.finished();
        });
    };
    const std::unique_ptr<BookFile> book = BookFile::borrow(storage_);
    const int total = static_cast<int>(entries_.size());
    std::vector<FindHit> hits;
    auto lastReport = std::chrono::steady_clock::now();
    for (int k = 0; k < total; ++k) {
        if (pageHook_) pageHook_(k);
        if (stop_) return;
        Index::Page& page = index_->pages[static_cast<size_t>(k)];
        const int entry = entries_[static_cast<size_t>(k)];
        if (!page.ready) {
            std::string file;
            uint16_t format = 0;
            // A page still missing (or being fetched) is looked for again by the next search.
            if (book->readPage(PageKind::Text, static_cast<uint32_t>(entry), file, format)) {
                const PageFormat* f = findPageFormat(format);
                if (f && f->kind == 1) {
                    page.folded = foldForFind(findableText(file, format), &page.cased);
                    page.cased.shrink_to_fit();
                    page.ready = true;
                }
            }
        }
        if (page.ready) {
            qsizetype at = page.folded.indexOf(query);
            if (at >= 0) {
                FindHit hit;
                hit.entry = entry;
                const qsizetype first = at;
                while (at >= 0) {
                    ++hit.count;
                    at = page.folded.indexOf(query, at + query.size());
                }
                const qsizetype from = std::max<qsizetype>(0, first - kSnippetBefore);
                hit.before = page.written(from, first - from);
                hit.match = page.written(first, query.size());
                hit.after = page.written(first + query.size(), kSnippetAfter);
                hits.push_back(std::move(hit));
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport >= kReportEvery && k + 1 < total) {
            lastReport = now;
            report(k + 1, total, std::move(hits), false);
            hits.clear();
        }
    }
    report(total, total, std::move(hits), true);
}

}  // namespace folivo
