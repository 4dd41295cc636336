// folivo-book: inspect, extract, build and check book files with the same code the reader uses.
// Texts are GBK inside the book and UTF-8 on the terminal and in manifests.
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/gbk.h"
#include "download.h"
#include "store/book_file.h"

using namespace folivo;

namespace {

// A tool that inspects damaged books must print what it can: without a GBK converter the
// texts pass through as they are, and each byte that does not convert becomes '?'.
std::string gbkToUtf8(std::string_view s)
{
    // Inside this namespace a plain gbkToUtf8(s) finds this wrapper ahead of the library's
    // function, so callers get the lenient policy without naming it; the folivo:: prefix reaches
    // the library.
    return folivo::gbkToUtf8(s, MissingConverter::ReturnInput);
}
std::string utf8ToGbk(std::string_view s)
{
    return folivo::utf8ToGbk(s, Unconvertible::QuestionPerByte, MissingConverter::ReturnInput);
}

// A NUL-terminated text inside a fixed field.
std::string field(const char* p, size_t n)
{
    // A field filled to its last byte has no NUL, so the search for one stops at n.
    return std::string(p, strnlen(p, n));
}
// fromStdString reads UTF-8, so GBK text from a book must go through gbkToUtf8 first.
QString q(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

// Splits the raw bytes at 0x01 and converts each term afterwards. That cannot cut a character,
// since the second byte of a GBK pair is 0x40 or more. Empty terms are dropped: "a", 0x01, 0x01,
// "b" gives two terms.
std::vector<std::string> searchTerms(const BookHeader& h)
{
    std::vector<std::string> terms;
    std::string all = field(h.searchText, sizeof h.searchText), cur;
    for (char c : all) {
        if (c == '\x01') {
            if (!cur.empty()) terms.push_back(gbkToUtf8(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) terms.push_back(gbkToUtf8(cur));
    return terms;
}

// Indented JSON from Qt is UTF-8 and already ends with a newline, so the bytes go out as they are.
void printJson(const QJsonObject& o)
{
    QByteArray b = QJsonDocument(o).toJson(QJsonDocument::Indented);
    fwrite(b.constData(), 1, size_t(b.size()), stdout);
}

int usage()
{
    fprintf(stderr, "usage: folivo-book info [--json] BOOK\n"
                    "       folivo-book list [--json] BOOK\n"
                    "       folivo-book extract BOOK PAGE --image|--text -o FILE\n"
                    "       folivo-book pack MANIFEST.json -o BOOK\n"
                    "       folivo-book verify [--json] BOOK\n"
                    "       folivo-book download LINK-OR-BOOK [-o BOOK.QVB] [--workers N] [--images] [--text]\n"
                    "                            [--redownload] [--pages LIST] [--timeout SECONDS]\n");
    return 2;
}

// Opens a book for reading and prints the reason when it cannot, so callers just return 1 on null.
// Without needCatalog a book whose catalog is missing or unreadable still opens, which lets
// cmdExtract take pages out of it.
std::unique_ptr<BookFile> openBook(const std::string& path, bool needCatalog)
{
    std::string err;
    auto book = BookFile::open(path, &err, cfb::Access::Read);
    if (!book) {
        fprintf(stderr, "folivo-book: %s\n", err.c_str());
        return nullptr;
    }
    if (needCatalog) {
        std::string detail;
        CatalogStatus st = book->readCatalog(&detail);
        if (st != CatalogStatus::Ok) {
            std::string msg = st == CatalogStatus::Missing ? "no catalog (\"Tree\")"
                                                           : catalogMessage(st, book->header.version) + " " + detail;
            fprintf(stderr, "folivo-book: %s: %s\n", path.c_str(), msg.c_str());
            return nullptr;
        }
    }
    // The result is not looked at: a book without a server address is still usable here.
    book->readUrl();
    return book;
}

int cmdInfo(const std::string& path, bool json)
{
    auto book = openBook(path, true);
    if (!book) return 1;
    const BookHeader& h = book->header;
    std::string title = gbkToUtf8(field(h.title, sizeof h.title));
    std::string bookId = gbkToUtf8(field(h.bookId, sizeof h.bookId));
    std::vector<std::string> terms = searchTerms(h);
    if (json) {
        // QJsonValue has no unsigned constructor. The 32-bit fields go through qint64, which holds
        // their whole range, where int would make values above 2147483647 negative.
        QJsonArray t;
        for (auto& s : terms) t.append(q(s));
        QJsonObject o{{"version", int(h.version)},
                      {"bookId", q(bookId)},
                      {"bookNumber", qint64(h.bookNumber)},
                      {"title", q(title)},
                      {"searchText", t},
                      {"entryCount", qint64(h.entryCount)},
                      {"startEntry", qint64(h.startEntry)},
                      {"flags", int(h.flags)},
                      {"url", q(gbkToUtf8(book->serverAddress))}};
        printJson(o);
        return 0;
    }
    printf("version:    %u (0x%04X)\n", h.version, h.version);
    printf("bookId:     %s\n", bookId.c_str());
    printf("bookNumber: %u\n", h.bookNumber);
    printf("title:      %s\n", title.c_str());
    printf("searchText:");
    for (auto& s : terms) printf(" [%s]", s.c_str());
    printf("\nentryCount: %u\n", h.entryCount);
    printf("startEntry: %u\n", h.startEntry);
    printf("flags:      0x%02X%s%s%s\n", h.flags, h.flags & kBookHasText ? " HasText" : "",
           h.flags & kBookShowText ? " ShowText" : "", h.flags & kBookHasImages ? " HasImages" : "");
    printf("url:        %s\n", gbkToUtf8(book->serverAddress).c_str());
    return 0;
}

// The index shown counts from 0, while cmdExtract takes a PAGE from 1: index 4 here is PAGE 5
// there.
int cmdList(const std::string& path, bool json)
{
    auto book = openBook(path, true);
    if (!book) return 1;
    QJsonArray rows;
    for (size_t i = 0; i < book->entries.size(); ++i) {
        const CatalogEntry& e = book->entries[i];
        std::string title = gbkToUtf8(field(e.title, sizeof e.title));
        if (json) {
            rows.append(QJsonObject{{"index", qint64(i)},
                                    {"level", int(e.level)},
                                    {"title", q(title)},
                                    {"flags", int(e.flags)},
                                    {"present", int(e.present)}});
        } else {
            // The title is indented two spaces per level below the first: level 1 by 0, level 3 by
            // 4. Level 0 is handled apart because a width of -2 would mean left-justified in two
            // columns to printf, not no indent.
            printf("%6zu %3u 0x%02X %u %*s%s\n", i, e.level, e.flags, e.present, 2 * (e.level ? e.level - 1 : 0), "",
                   title.c_str());
        }
    }
    if (json) printJson(QJsonObject{{"entries", rows}});
    return 0;
}

int cmdExtract(const std::string& path, const std::string& page, PageKind kind, const std::string& outPath)
{
    char* end = nullptr;
    unsigned long n = strtoul(page.c_str(), &end, 10);
    // *end catches trailing characters, so "12x" is refused. The upper limit keeps n - 1 within
    // the 32-bit index. The number is not compared with the catalog, which was not asked for; a
    // page past the end of the book is reported by its state below.
    if (page.empty() || *end || n == 0 || n > 0xFFFFFFFFul) {
        fprintf(stderr, "folivo-book: PAGE is a page number from 1\n");
        return 2;
    }
    auto book = openBook(path, false);
    if (!book) return 1;
    uint32_t index = uint32_t(n - 1);
    PageState state = book->testPage(kind, index);
    if (state != PageState::Complete) {
        fprintf(stderr, "folivo-book: %s: %s\n", pageStreamName(kind, index).c_str(),
                state == PageState::Missing ? "stream is missing" : "page is incomplete");
        return 1;
    }
    std::string file, err;
    uint16_t code = 0;
    if (!book->readPage(kind, index, file, code, &err)) {
        fprintf(stderr, "folivo-book: %s\n", err.c_str());
        return 1;
    }
    // The output is opened after the page has been read, so a page that cannot be read leaves an
    // existing file alone. fclose is checked too, because buffered bytes may be written, and fail,
    // only then.
    FILE* f = fopen(outPath.c_str(), "wb");
    if (!f || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0) {
        fprintf(stderr, "folivo-book: %s: cannot write\n", outPath.c_str());
        return 1;
    }
    // A code without a known format is no error here: the bytes are already written and the
    // extension is shown as "?".
    const PageFormat* pf = findPageFormat(code);
    fprintf(stderr, "%s: format %u (%s), %zu bytes\n", outPath.c_str(), code, pf ? pf->extension : "?", file.size());
    return 0;
}

// Zeroes the whole field, then copies at most size - 1 bytes, so a NUL always ends the text: a
// field of 8 takes 7 bytes and the rest is cut, counted in bytes and not in characters. `size`
// must be at least 1.
void copyField(char* dst, size_t size, const std::string& gbk)
{
    memset(dst, 0, size);
    memcpy(dst, gbk.data(), std::min(gbk.size(), size - 1));
}

// Builds a book from a JSON manifest whose keys match what info and list print with --json, plus
// "image" and "text" file names per entry. Keys left out become zero or empty unless a default is
// given. commit is reached after the pages, the catalog and the address have been written.
int cmdPack(const std::string& manifestPath, const std::string& outPath)
{
    QFile mf(QString::fromStdString(manifestPath));
    if (!mf.open(QIODevice::ReadOnly)) {
        fprintf(stderr, "folivo-book: %s: cannot read\n", manifestPath.c_str());
        return 1;
    }
    QJsonParseError perr;
    QJsonDocument doc = QJsonDocument::fromJson(mf.readAll(), &perr);
    if (!doc.isObject()) {
        fprintf(stderr, "folivo-book: %s: %s\n", manifestPath.c_str(), perr.errorString().toUtf8().constData());
        return 1;
    }
    QJsonObject m = doc.object();
    // Page files are looked up from the manifest's folder, not from the current one.
    QDir base = QFileInfo(mf).absoluteDir();
    BookHeader h{};
    h.version = uint16_t(m.value("version").toInt(0x0300));
    copyField(h.bookId, sizeof h.bookId, utf8ToGbk(m.value("bookId").toString().toStdString()));
    // Read as a double because toInt falls back to its default beyond the int range: 3000000000
    // would come out as 0.
    h.bookNumber = uint32_t(m.value("bookNumber").toDouble());
    std::string search;
    // Joins the terms with the 0x01 byte that searchTerms splits at; what exceeds the field is cut
    // by copyField.
    for (const QJsonValue& t : m.value("searchText").toArray()) {
        if (!search.empty()) search += '\x01';
        search += utf8ToGbk(t.toString().toStdString());
    }
    copyField(h.searchText, sizeof h.searchText, search);
    copyField(h.title, sizeof h.title, utf8ToGbk(m.value("title").toString().toStdString()));
    h.flags = uint8_t(m.value("flags").toInt());
    h.startEntry = uint32_t(m.value("startEntry").toDouble());
    QJsonArray list = m.value("entries").toArray();
    // Refused before the book is made; writeCatalog would refuse it at the end.
    if (std::string why; !catalogCountAccepted(uint64_t(list.size()), &why)) {
        fprintf(stderr, "folivo-book: %s\n", why.c_str());
        return 1;
    }
    // The count comes from the list itself; an "entryCount" in the manifest is not read.
    h.entryCount = uint32_t(list.size());
    std::string err;
    auto book = BookFile::create(outPath, &err);
    if (!book) {
        fprintf(stderr, "folivo-book: %s\n", err.c_str());
        return 1;
    }
    book->header = h;
    book->entries.assign(h.entryCount, CatalogEntry{});
    for (qsizetype i = 0; i < list.size(); ++i) {
        QJsonObject e = list[i].toObject();
        CatalogEntry& ce = book->entries[size_t(i)];
        // A missing level counts as 1, and the clamp keeps the cast to 8 bits from wrapping: 0
        // becomes 1, 300 becomes 255.
        int level = e.value("level").toInt(1);
        ce.level = uint8_t(std::clamp(level, 1, 255));
        copyField(ce.title, sizeof ce.title, utf8ToGbk(e.value("title").toString().toStdString()));
        ce.flags = uint8_t(e.value("flags").toInt());
        ce.present = uint8_t(e.value("present").toInt());
        for (PageKind kind : {PageKind::Image, PageKind::Text}) {
            QString rel = e.value(kind == PageKind::Image ? "image" : "text").toString();
            if (rel.isEmpty()) continue;
            QString file = base.absoluteFilePath(rel);
            // The file name's suffix alone decides the format code; 0 means the suffix is unknown.
            uint16_t code = pageFormatForExtension(QFileInfo(file).suffix().toStdString());
            if (!code) {
                fprintf(stderr, "folivo-book: %s: unknown page format\n", file.toUtf8().constData());
                return 1;
            }
            QFile pf(file);
            if (!pf.open(QIODevice::ReadOnly)) {
                fprintf(stderr, "folivo-book: %s: cannot read\n", file.toUtf8().constData());
                return 1;
            }
            QByteArray data = pf.readAll();
            if (!book->writePage(kind, uint32_t(i), code, std::string_view(data.constData(), size_t(data.size())),
                                 &err)) {
                fprintf(stderr, "folivo-book: %s\n", err.c_str());
                return 1;
            }
        }
    }
    std::string url = utf8ToGbk(m.value("url").toString().toStdString());
    if (!book->writeCatalog(&err) || (!url.empty() && !book->writeUrl(url)) || !book->commit(&err)) {
        fprintf(stderr, "folivo-book: %s: cannot write the book %s\n", outPath.c_str(), err.c_str());
        return 1;
    }
    return 0;
}

// Collects problems instead of stopping at the first, from the container up: its own findings, its
// streams, the catalog, the level tree, then the pages. Incomplete pages are listed apart and do
// not make a book damaged. When the book cannot be opened at all, the reason is set and the
// problem list stays empty.
int cmdVerify(const std::string& path, bool json)
{
    std::vector<std::string> problems;
    QJsonArray incomplete;
    std::string reason;
    std::string err;
    auto book = BookFile::open(path, &err, cfb::Access::Read);
    if (!book) {
        reason = err;
    } else {
        for (auto& p : book->storage()->problems()) problems.push_back(p);
        // Every stream must open and read to its end.
        for (const auto& el : book->storage()->elements()) {
            if (!el.isStream) continue;
            auto st = book->storage()->openStream(el.name, cfb::Access::Read, &err);
            if (!st) {
                problems.push_back(err);
                continue;
            }
            std::vector<char> buf(1 << 20);
            uint64_t total = 0;
            int64_t r;
            while ((r = st->read(buf.data(), buf.size())) > 0) total += uint64_t(r);
            // Comparing with the declared size catches a stream that ends early without an error:
            // with size 5000, reads of 4096 and then 0 are a problem.
            if (r < 0 || total != st->size()) problems.push_back(el.name + ": cannot be read to its end");
        }
        std::string detail;
        CatalogStatus cs = book->readCatalog(&detail);
        if (cs == CatalogStatus::Missing)
            problems.push_back("no catalog (\"Tree\")");
        else if (cs != CatalogStatus::Ok)
            problems.push_back("catalog: " + detail);
        for (size_t i = 0; i < book->entries.size(); ++i) {
            int prev = i ? book->entries[i - 1].level : 0;
            int level = book->entries[i].level;
            // An entry may go at most one level deeper than the one before it, and back up by any
            // number. `prev` is 0 for the first entry, so that one must be level 1. Levels 1, 2,
            // 3, 1 pass; 1, 3 is reported at entry 1.
            if (level < 1 || level > prev + 1)
                problems.push_back("entry " + std::to_string(i) + ": level " + std::to_string(level) +
                                   " breaks the tree");
            for (PageKind kind : {PageKind::Image, PageKind::Text}) {
                PageState ps = book->testPage(kind, uint32_t(i));
                if (ps == PageState::Incomplete) {
                    incomplete.append(
                        QJsonObject{{"index", qint64(i)}, {"stream", q(pageStreamName(kind, uint32_t(i)))}});
                } else if (ps == PageState::Complete) {
                    // The content is thrown away; reading it shows whether a page that tests as
                    // complete can really be read. Missing pages are passed over in silence.
                    std::string file;
                    uint16_t code;
                    if (!book->readPage(kind, uint32_t(i), file, code, &err)) problems.push_back(err);
                }
            }
        }
        if (!problems.empty()) reason = problems.front();
    }
    // An empty reason stands for a sound book, so whatever marks it damaged must leave a text
    // here.
    bool sound = reason.empty();
    if (json) {
        QJsonArray p;
        for (auto& s : problems) p.append(q(s));
        QJsonObject o{{"sound", sound}, {"problems", p}, {"incomplete", incomplete}};
        if (!sound) o.insert("reason", q(reason));
        printJson(o);
    } else {
        // The JSON rows serve the plain output as well, so both forms list the same pages.
        for (const auto& v : incomplete) {
            QJsonObject o = v.toObject();
            printf("incomplete: %s\n", o.value("stream").toString().toUtf8().constData());
        }
        for (auto& s : problems) printf("problem: %s\n", s.c_str());
        // The joined string is a temporary that lives until printf returns, so its c_str() stays
        // valid for the call.
        printf("%s\n", sound ? "sound" : ("damaged: " + reason).c_str());
    }
    return sound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    std::string cmd = args[0];
    // Handed over before the options below are parsed, because download reads its own: there
    // --text is a kind to fetch and may stand beside --images, while here the last of --image and
    // --text wins.
    if (cmd == "download") return cmdDownload(std::vector<std::string>(args.begin() + 1, args.end()));
    bool json = false;
    std::string out;
    int kind = -1;
    std::vector<std::string> pos;
    // Options may stand anywhere after the command. Unknown words, and an -o without a value, land
    // in `pos`, where the counts below usually turn them away: "list --foo BOOK" has two and gets
    // the usage text.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--json")
            json = true;
        else if (args[i] == "--image")
            kind = 0;
        else if (args[i] == "--text")
            kind = 1;
        else if (args[i] == "-o" && i + 1 < args.size())
            out = args[++i];
        else
            pos.push_back(args[i]);
    }
    if (cmd == "info" && pos.size() == 1) return cmdInfo(pos[0], json);
    if (cmd == "list" && pos.size() == 1) return cmdList(pos[0], json);
    if (cmd == "verify" && pos.size() == 1) return cmdVerify(pos[0], json);
    // `kind` is still -1 when neither --image nor --text was given, and extract has no default for
    // it.
    if (cmd == "extract" && pos.size() == 2 && kind >= 0 && !out.empty())
        return cmdExtract(pos[0], pos[1], kind == 0 ? PageKind::Image : PageKind::Text, out);
    if (cmd == "pack" && pos.size() == 1 && !out.empty()) return cmdPack(pos[0], out);
    return usage();
}
