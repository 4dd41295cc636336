/*
 * Loads shared libraries, hands them tables of C function pointers and calls them back when the
 * viewer has news or paints. A library receives the core table during set-up and fetches the other
 * tables through it by atom and version; the free functions behind them reach the one Impl through
 * gHost. Document, view, page, finder and selection handles are plain addresses looked up in sets
 * of live pointers before anything is read through them. Errors do not unwind the stack: a code is
 * stored in the top frame and the function returns a neutral value. A document and its view must
 * be added before handles on them are accepted, and drawing calls work only while drawPageView
 * runs.
 */
#include "pdfplugin/plugin_host.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/core/gbk.h"
#include "pdfplugin/pdf_document.h"

namespace folivo::pdf {

namespace {

// One record serves as both PkAvDoc and PkPdDoc: its address is the handle in both roles. The
// document and the view are borrowed, not owned, so both must outlive the record.
struct DocRecord {
    PdfDocument* doc = nullptr;
    HostPageView* view = nullptr;
};

struct WordFinderRecord {
    DocRecord* doc = nullptr;
    uint64_t serial = 0;
    int listPage = -1;  // the page whose word list is acquired, -1 none
};

struct PageRecord {
    DocRecord* doc = nullptr;
    int page = 0;
};

struct SelectRecord {
    QRectF rect;
};

// The record's address is the PkExtensionId given to the plug-in, which is why pluginList holds
// pointers: the vector may grow without changing an id.
struct PluginRecord {
    QString path;
    void* library = nullptr;
    PkAtom name = 0;
    PkStepProc unload = nullptr;
};

struct Registration {
    int32_t kind;
    PkExtensionId owner;
    PkNotifyProc proc;
    void* clientData;
};

struct DrawRegistration {
    PkExtensionId owner;
    PkDrawProc proc;
    void* clientData;
};

// A word handle carries its finder's serial number and the word's index, so that a word of a
// destroyed finder or a released list is recognised instead of read.
constexpr int kWordIndexBits = 24;

}  // namespace

struct PluginHost::Impl {
    std::vector<std::string> atoms{""};  // atom 0 is the empty name
    std::unordered_map<std::string, PkAtom> atomOf;

    // One entry per open exception frame, innermost last. 0 means nothing has been raised in that
    // frame.
    std::vector<int32_t> frames;

    std::vector<std::unique_ptr<PluginRecord>> pluginList;
    std::vector<Registration> notifications;
    std::vector<DrawRegistration> drawProcs;

    std::unordered_set<DocRecord*> docs;
    std::unordered_set<HostPageView*> views;
    // Owns the finders and is keyed by serial for decoding word handles. finderSet holds the same
    // records by address for checking finder handles, so an insertion or removal must touch both.
    std::unordered_map<uint64_t, std::unique_ptr<WordFinderRecord>> finders;  // by serial
    std::unordered_set<WordFinderRecord*> finderSet;
    // Counts up and is not reused, so words of a destroyed finder cannot match a later one, even
    // if the new record gets the same address. Starting at 1 keeps a null word handle (serial 0)
    // from matching a finder.
    uint64_t nextFinderSerial = 1;
    std::unordered_set<PageRecord*> pages;
    std::unordered_set<SelectRecord*> selects;

    // Set while the plug-ins draw on a view.
    HostPageView* drawingView = nullptr;
    QPainter* painter = nullptr;
    QColor colour = Qt::black;

    bool started = false;
    AlertHandler alertHandler;
    int32_t injectedFault = 0;

    PkCoreTable core{};
    PkSupportTable support{};
    PkCosTable cos{};
    PkModelTable model{};
    PkViewTable view{};
    PkWinTable win{};

    // The first error in a frame wins: raising 5 and then 7 leaves 5 for the pop. Without an open
    // frame the code is dropped. Control simply returns to the caller, so a host function has to
    // leave by itself after raising.
    void raise(int32_t code)
    {
        if (!frames.empty() && frames.back() == 0) frames.back() = code;
    }
    // Fires once, and only inside a frame; until then the fault stays pending. Returning true
    // tells docOf or viewOf to fail as if the handle were bad, but with the injected code.
    bool takeInjectedFault()
    {
        if (injectedFault == 0 || frames.empty()) return false;
        raise(injectedFault);
        injectedFault = 0;
        return true;
    }
    // Compares the address with the live set before reading through it, so a handle to a removed
    // document raises PK_ERR_BAD_HANDLE instead of touching freed memory. Callers get null and
    // must return at once.
    DocRecord* docOf(const void* handle)
    {
        if (takeInjectedFault()) return nullptr;
        auto* rec = static_cast<DocRecord*>(const_cast<void*>(handle));
        if (docs.count(rec)) return rec;
        raise(PK_ERR_BAD_HANDLE);
        return nullptr;
    }
    HostPageView* viewOf(PkPageView handle)
    {
        if (takeInjectedFault()) return nullptr;
        auto* v = reinterpret_cast<HostPageView*>(handle);
        if (views.count(v)) return v;
        raise(PK_ERR_BAD_HANDLE);
        return nullptr;
    }
    // Unlike docOf and viewOf, this lookup leaves an injected fault pending.
    WordFinderRecord* finderOf(PkWordFinder handle)
    {
        auto* f = reinterpret_cast<WordFinderRecord*>(handle);
        if (finderSet.count(f)) return f;
        raise(PK_ERR_BAD_HANDLE);
        return nullptr;
    }
    // Undoes the packing of modelGetNthWord: the low 24 bits hold the index plus one, the bits
    // above hold the serial. 0x3000001 gives serial 3 and index 0. The page is not in the handle;
    // it comes from the finder's listPage, so a released list makes its words fail here.
    const PdfWord* wordOf(PkWord handle)
    {
        const auto bits = reinterpret_cast<uintptr_t>(handle);
        const uint64_t serial = bits >> kWordIndexBits;
        const int index = static_cast<int>(bits & ((1u << kWordIndexBits) - 1)) - 1;
        auto it = finders.find(serial);
        if (it == finders.end() || it->second->listPage < 0 || index < 0) {
            raise(PK_ERR_BAD_HANDLE);
            return nullptr;
        }
        const WordFinderRecord& f = *it->second;
        const std::vector<PdfWord>& words = f.doc->doc->words(f.listPage);
        // The handle is just a number supplied by the plug-in, so the index is checked again
        // against the page's present word count.
        if (index >= static_cast<int>(words.size())) {
            raise(PK_ERR_BAD_HANDLE);
            return nullptr;
        }
        return &words[static_cast<std::size_t>(index)];
    }
    PluginRecord* pluginOf(PkExtensionId id)
    {
        for (auto& p : pluginList)
            if (reinterpret_cast<PkExtensionId>(p.get()) == id) return p.get();
        return nullptr;
    }
    // Must run before a plug-in's library is unmapped, since the registrations hold pointers into
    // its code.
    void dropRegistrationsOf(PkExtensionId owner)
    {
        std::erase_if(notifications, [owner](const Registration& r) { return r.owner == owner; });
        std::erase_if(drawProcs, [owner](const DrawRegistration& r) { return r.owner == owner; });
    }
    PkAtom atom(const char* name)
    {
        if (!name) return 0;
        // The next free index is offered as the new atom; emplace ignores it when the name is
        // already known. The first name gets 1, the second 2, and asking for the first again
        // returns 1. The two containers must grow together, or indices and names drift apart.
        auto [it, added] = atomOf.emplace(name, static_cast<PkAtom>(atoms.size()));
        if (added) atoms.emplace_back(name);
        return it->second;
    }
    template <typename Call>
    void dispatch(int32_t kind, Call call)
    {
        // Handlers may register or unregister while we run them.
        const std::vector<Registration> list = notifications;
        // Walks the copy but looks each matching entry up in the live list first. A handler
        // removed by an earlier one is therefore skipped, and one added during the round waits for
        // the next event.
        for (const Registration& r : list) {
            if (r.kind != kind) continue;
            const bool stillThere = std::any_of(notifications.begin(), notifications.end(), [&](const Registration& n) {
                return n.kind == r.kind && n.owner == r.owner && n.proc == r.proc && n.clientData == r.clientData;
            });
            if (stillThere) call(r);
        }
    }
};

namespace {

// The table functions are plain C functions with no context argument, so they find the host here.
// It is set in the PluginHost constructor and cleared at the end of its destructor; H() must not
// be called outside that span.
PluginHost::Impl* gHost = nullptr;

PluginHost::Impl& H()
{
    return *gHost;
}

// Device rectangles use 16-bit coordinates. Converting an out-of-range double to an integer is
// undefined in C++, so the value is limited first: 40000 becomes 32767. NaN and infinities become
// 0.
int16_t clampDevice(double v)
{
    if (!std::isfinite(v)) return 0;
    return static_cast<int16_t>(
        std::clamp(v, double(std::numeric_limits<int16_t>::min()), double(std::numeric_limits<int16_t>::max())));
}

// ---- core ----

PkAtom coreNameToAtom(const char* name)
{
    return H().atom(name);
}

const char* coreAtomToName(PkAtom atom)
{
    return atom < H().atoms.size() ? H().atoms[atom].c_str() : nullptr;
}

// Returns null for an unknown name or another version, which lets a plug-in detect a missing table
// during its set-up and refuse to load.
const void* coreGetHostTable(PkAtom name, uint32_t version)
{
    if (version != PK_HOST_TABLE_V0400 || name >= H().atoms.size()) return nullptr;
    const std::string& n = H().atoms[name];
    if (n == "AcroSupport") return &H().support;
    if (n == "Cos") return &H().cos;
    if (n == "PDModel") return &H().model;
    if (n == "AcroView") return &H().view;
    if (n == "Win") return &H().win;
    return nullptr;
}

// ---- AcroSupport ----

void supportPush()
{
    H().frames.push_back(0);
}

// Closes the innermost frame and hands back its code. The code is not passed on to the enclosing
// frame; a plug-in that wants this must raise it again.
int32_t supportPop()
{
    if (H().frames.empty()) return 0;
    const int32_t code = H().frames.back();
    H().frames.pop_back();
    return code;
}

int32_t supportRaisedCode()
{
    return H().frames.empty() ? 0 : H().frames.back();
}

void supportRaise(int32_t code)
{
    if (code != 0) H().raise(code);
}

// ---- PDModel ----

int32_t modelNumPages(PkPdDoc doc)
{
    DocRecord* d = H().docOf(doc);
    return d ? d->doc->pageCount() : 0;
}

PkPdPage modelAcquirePage(PkPdDoc doc, int32_t pageNum)
{
    DocRecord* d = H().docOf(doc);
    if (!d) return nullptr;
    if (pageNum < 0 || pageNum >= d->doc->pageCount()) {
        H().raise(PK_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    // Each acquire makes its own record, even for the same page, so each needs its own release.
    // Records left over are freed by removeDocument or the host's destructor.
    auto* page = new PageRecord{d, pageNum};
    H().pages.insert(page);
    return reinterpret_cast<PkPdPage>(page);
}

void modelReleasePage(PkPdPage page)
{
    auto* p = reinterpret_cast<PageRecord*>(page);
    // The erase doubles as the validity check: a second release finds nothing, raises
    // PK_ERR_BAD_HANDLE and does not reach the delete.
    if (!H().pages.erase(p)) {
        H().raise(PK_ERR_BAD_HANDLE);
        return;
    }
    delete p;
}

PkWordFinder modelCreateWordFinder(PkPdDoc doc)
{
    DocRecord* d = H().docOf(doc);
    if (!d) return nullptr;
    auto f = std::make_unique<WordFinderRecord>();
    f->doc = d;
    f->serial = H().nextFinderSerial++;
    WordFinderRecord* raw = f.get();
    H().finderSet.insert(raw);
    H().finders.emplace(raw->serial, std::move(f));
    return reinterpret_cast<PkWordFinder>(raw);
}

void modelDestroyWordFinder(PkWordFinder finder)
{
    WordFinderRecord* f = H().finderOf(finder);
    if (!f) return;
    H().finderSet.erase(f);
    H().finders.erase(f->serial);
}

// A finder holds one list at a time, so acquiring another page replaces listPage. This must come
// before modelGetNthWord, which needs listPage to be set.
int32_t modelAcquireWordList(PkWordFinder finder, int32_t pageNum)
{
    WordFinderRecord* f = H().finderOf(finder);
    if (!f) return 0;
    if (pageNum < 0 || pageNum >= f->doc->doc->pageCount()) {
        H().raise(PK_ERR_BAD_ARGUMENT);
        return 0;
    }
    f->listPage = pageNum;
    const std::size_t n = f->doc->doc->words(pageNum).size();
    // Capped at 16777214 so that the last index plus one still fits in the 24 low bits of a word
    // handle.
    return static_cast<int32_t>(std::min<std::size_t>(n, (1u << kWordIndexBits) - 2));
}

void modelReleaseWordList(PkWordFinder finder, int32_t pageNum)
{
    WordFinderRecord* f = H().finderOf(finder);
    // Releasing a page other than the one held does nothing and raises nothing.
    if (f && f->listPage == pageNum) f->listPage = -1;
}

PkWord modelGetNthWord(PkWordFinder finder, int32_t n)
{
    WordFinderRecord* f = H().finderOf(finder);
    if (!f) return nullptr;
    if (f->listPage < 0 || n < 0 || n >= static_cast<int32_t>(f->doc->doc->words(f->listPage).size()) ||
        n >= (1 << kWordIndexBits) - 2) {
        H().raise(PK_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    // The index is stored plus one, so the low bits of a valid handle are not zero. Serial 3 and n
    // = 0 give 0x3000001. Nothing is allocated, so words need no release of their own.
    const uintptr_t bits = (static_cast<uintptr_t>(f->serial) << kWordIndexBits) | static_cast<uintptr_t>(n + 1);
    return reinterpret_cast<PkWord>(bits);
}

int32_t modelWordGetString(PkWord word, char* buf, int32_t bufSize)
{
    const PdfWord* w = H().wordOf(word);
    if (!w) return 0;
    if (!buf || bufSize <= 0) {
        H().raise(PK_ERR_BAD_ARGUMENT);
        return 0;
    }
    // One place is kept for the terminator. With "hello" and bufSize 4, "hel" and the NUL are
    // written and 3 is returned; the length returned excludes the NUL.
    const std::size_t n = std::min(w->text.size(), static_cast<std::size_t>(bufSize - 1));
    std::memcpy(buf, w->text.data(), n);
    buf[n] = '\0';
    return static_cast<int32_t>(n);
}

PkTextSelect modelCreateWordSelect(PkPdDoc doc, PkPdPage page, int32_t first, int32_t count)
{
    DocRecord* d = H().docOf(doc);
    auto* p = reinterpret_cast<PageRecord*>(page);
    if (!d) return nullptr;
    // The set lookup comes first because p may be stale and must not be read until it is known to
    // be live. A page of another document is refused as well, since its number would pick words
    // from the wrong text.
    if (!H().pages.count(p) || p->doc != d) {
        H().raise(PK_ERR_BAD_HANDLE);
        return nullptr;
    }
    const std::vector<PdfWord>& words = d->doc->words(p->page);
    // Written as a subtraction because first + count could overflow. With 10 words, first 8 and
    // count 3 the limit is 7, so the request is refused; first 7 passes and takes words 7 to 9.
    if (first < 0 || count <= 0 || first > static_cast<int32_t>(words.size()) - count) {
        H().raise(PK_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    QRectF r;
    // Starts from a null rectangle, which united() ignores, so the result encloses just the chosen
    // words. Only this rectangle is kept, and the selection therefore does not depend on the page
    // or document afterwards.
    for (int32_t i = first; i < first + count; ++i) r = r.united(words[static_cast<std::size_t>(i)].rect);
    auto* s = new SelectRecord{r};
    H().selects.insert(s);
    return reinterpret_cast<PkTextSelect>(s);
}

int modelSelectBoundingRect(PkTextSelect select, PkPageRect* rect)
{
    auto* s = reinterpret_cast<SelectRecord*>(select);
    if (!H().selects.count(s) || !rect) {
        H().raise(s ? PK_ERR_BAD_ARGUMENT : PK_ERR_BAD_HANDLE);
        return 0;
    }
    *rect = PkPageRect{s->rect.left(), s->rect.top(), s->rect.right(), s->rect.bottom()};
    return 1;
}

void modelDestroySelect(PkTextSelect select)
{
    auto* s = reinterpret_cast<SelectRecord*>(select);
    if (!H().selects.erase(s)) {
        H().raise(PK_ERR_BAD_HANDLE);
        return;
    }
    delete s;
}

// ---- AcroView ----

int viewRegisterNotification(int32_t kind, PkExtensionId owner, PkNotifyProc proc, void* clientData)
{
    if (!proc || kind < PK_NOTIFY_VIEWER_INITIALISED || kind > PK_NOTIFY_PAGE_VIEW_DID_CHANGE) return 0;
    H().notifications.push_back({kind, owner, proc, clientData});
    return 1;
}

// A registration is identified by all four values together, and one call removes one entry: a
// handler registered twice has to be unregistered twice.
int viewUnregisterNotification(int32_t kind, PkExtensionId owner, PkNotifyProc proc, void* clientData)
{
    auto& list = H().notifications;
    auto it = std::find_if(list.begin(), list.end(), [&](const Registration& r) {
        return r.kind == kind && r.owner == owner && r.proc == proc && r.clientData == clientData;
    });
    if (it == list.end()) return 0;
    list.erase(it);
    return 1;
}

int viewRegisterDrawing(PkExtensionId owner, PkDrawProc proc, void* clientData)
{
    if (!proc) return 0;
    H().drawProcs.push_back({owner, proc, clientData});
    return 1;
}

int viewUnregisterDrawing(PkExtensionId owner, PkDrawProc proc, void* clientData)
{
    auto& list = H().drawProcs;
    auto it = std::find_if(list.begin(), list.end(), [&](const DrawRegistration& r) {
        return r.owner == owner && r.proc == proc && r.clientData == clientData;
    });
    if (it == list.end()) return 0;
    list.erase(it);
    return 1;
}

PkPdDoc viewAvDocGetPdDoc(PkAvDoc doc)
{
    DocRecord* d = H().docOf(doc);
    return d ? reinterpret_cast<PkPdDoc>(d) : nullptr;
}

PkPageView viewAvDocGetPageView(PkAvDoc doc)
{
    DocRecord* d = H().docOf(doc);
    return d ? reinterpret_cast<PkPageView>(d->view) : nullptr;
}

PkAvDoc viewPageViewGetAvDoc(PkPageView view)
{
    HostPageView* v = H().viewOf(view);
    if (!v) return nullptr;
    for (DocRecord* d : H().docs)
        if (d->view == v) return reinterpret_cast<PkAvDoc>(d);
    return nullptr;
}

int32_t viewPageViewGetPageNum(PkPageView view)
{
    HostPageView* v = H().viewOf(view);
    return v ? v->currentPage() : 0;
}

void viewRectToDevice(PkPageView view, const PkPageRect* in, PkDevRect* out)
{
    HostPageView* v = H().viewOf(view);
    if (!v) return;
    if (!in || !out) {
        H().raise(PK_ERR_BAD_ARGUMENT);
        return;
    }
    // Corners given in reverse order are put right first. Rounding then goes outwards, so the
    // device rectangle covers the whole area: 10.2 to 20.1 becomes 10 to 21, with right and bottom
    // exclusive.
    const QRectF r =
        v->pageToDevice().mapRect(QRectF(QPointF(in->left, in->top), QPointF(in->right, in->bottom)).normalized());
    *out = PkDevRect{clampDevice(std::floor(r.left())), clampDevice(std::floor(r.top())),
                     clampDevice(std::ceil(r.right())), clampDevice(std::ceil(r.bottom()))};
}

void viewInvalidateRect(PkPageView view, const PkDevRect* area)
{
    HostPageView* v = H().viewOf(view);
    if (!v) return;
    if (!area) {
        H().raise(PK_ERR_BAD_ARGUMENT);
        return;
    }
    // Outlines are drawn on the edges of the rectangle: take them in.
    v->invalidateDevice(
        QRect(QPoint(area->left, area->top), QPoint(area->right, area->bottom)).normalized().adjusted(-1, -1, 1, 1));
}

// Drawing is allowed only from a drawing procedure and only on the view being painted, as the
// painter belongs to that paint pass. A null view means viewOf has already raised, so nothing is
// added.
bool drawingOn(HostPageView* v)
{
    if (v && H().painter && H().drawingView == v) return true;
    if (v) H().raise(PK_ERR_NOT_DRAWING);
    return false;
}

void viewSetColor(PkPageView view, const PkColor* colour)
{
    HostPageView* v = H().viewOf(view);
    if (!drawingOn(v)) return;
    if (!colour) {
        H().raise(PK_ERR_BAD_ARGUMENT);
        return;
    }
    // Stays in force for later outlines until changed, also across drawing procedures of the same
    // pass; drawPageView sets it back to black at the start of a pass.
    H().colour = QColor::fromRgbF(std::clamp(colour->red, 0.0, 1.0), std::clamp(colour->green, 0.0, 1.0),
                                  std::clamp(colour->blue, 0.0, 1.0));
}

void viewDrawRectOutline(PkPageView view, const PkDevRect* rect, int32_t lineWidth, const int32_t* dashes,
                         int32_t dashCount)
{
    HostPageView* v = H().viewOf(view);
    if (!drawingOn(v)) return;
    if (!rect || lineWidth < 0 || dashCount < 0) {
        H().raise(PK_ERR_BAD_ARGUMENT);
        return;
    }
    // An empty rectangle has no outline (a list of zero rectangles draws nothing).
    if (rect->right <= rect->left || rect->bottom <= rect->top) return;
    QPen pen(H().colour);
    // Qt treats width 0 as a special cosmetic pen, so at least 1 is used. The dash lengths below
    // are divided by this width and must be computed after it is set.
    pen.setWidth(std::max(1, lineWidth));
    pen.setJoinStyle(Qt::MiterJoin);
    if (dashes && dashCount > 0) {
        QList<qreal> pattern;
        // Qt measures dashes in pen widths while the plug-in gives pixels: width 2 with dashes 6
        // and 4 becomes 3 and 2. Lengths below 1 count as 1.
        for (int32_t i = 0; i < dashCount; ++i) pattern << std::max(1, dashes[i]) / double(pen.width());
        // Qt expects dash and gap in pairs, so an odd list repeats its last entry: a single 3 at
        // width 1 becomes 3 on, 3 off.
        if (pattern.size() % 2) pattern << pattern.back();
        pen.setDashPattern(pattern);
    }
    QPainter& p = *H().painter;
    // The painter is shared with the other drawing procedures and the caller, so pen, brush and
    // hint changes are confined to this save and restore.
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The outline runs on columns left and right and rows top and bottom, so it encloses the
    // pixels [left, right) x [top, bottom) that a converted word rectangle covers.
    p.drawRect(QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top));
    p.restore();
}

struct StandardCursor {
    int32_t id;
};
// Only its address matters: it is the cursor handle, and viewSetCursor accepts no other value.
// Asking for a different cursor id yields null.
constexpr StandardCursor kBusyCursor{PK_CURSOR_BUSY};

PkCursor viewGetStandardCursor(int32_t id)
{
    return id == PK_CURSOR_BUSY ? reinterpret_cast<PkCursor>(const_cast<StandardCursor*>(&kBusyCursor)) : nullptr;
}

void viewSetCursor(PkCursor cursor)
{
    if (cursor != reinterpret_cast<PkCursor>(const_cast<StandardCursor*>(&kBusyCursor))) {
        H().raise(PK_ERR_BAD_HANDLE);
        return;
    }
    for (HostPageView* v : H().views) v->showBusyCursor();
}

int32_t viewAlert(int32_t iconType, const char* message, const char* button1, const char* button2, const char* button3,
                  int /*beep*/)
{
    // Plug-in texts arrive in GBK while Qt and the alert handler work with Unicode. A null message
    // turns into empty text.
    auto text = [](const char* gbk) { return QString::fromStdString(gbkToUtf8(gbk ? gbk : "")); };
    QStringList buttons;
    for (const char* b : {button1, button2, button3})
        if (b) buttons << text(b);
    if (buttons.isEmpty()) buttons << QStringLiteral("OK");
    if (H().alertHandler) {
        const int pressed = H().alertHandler(iconType, text(message), buttons);
        // Keeps the answer within the buttons offered, whatever the handler returns: with two
        // buttons, 0 becomes 1 and 5 becomes 2.
        return std::clamp(pressed, 1, static_cast<int>(buttons.size()));
    }
    std::fprintf(stderr, "%s\n", text(message).toLocal8Bit().constData());
    return 1;
}

}  // namespace

PluginHost& PluginHost::instance()
{
    // Created on first use and destroyed at normal process exit, which is when the plug-ins'
    // unload procedures run.
    static PluginHost host;
    return host;
}

// Publishes gHost and fills the tables. The initialisers are positional, so their order must match
// the struct fields in plugin_api.h; swapping two functions of the same signature would compile
// and misdirect calls. The leading size field records how large a table is.
PluginHost::PluginHost() : d(std::make_unique<Impl>())
{
    gHost = d.get();
    d->core = PkCoreTable{sizeof(PkCoreTable), coreNameToAtom, coreAtomToName, coreGetHostTable};
    d->support = PkSupportTable{sizeof(PkSupportTable), supportPush, supportPop, supportRaisedCode, supportRaise};
    d->cos = PkCosTable{sizeof(PkCosTable)};
    d->model = PkModelTable{
        sizeof(PkModelTable),   modelNumPages,           modelAcquirePage,     modelReleasePage, modelCreateWordFinder,
        modelDestroyWordFinder, modelAcquireWordList,    modelReleaseWordList, modelGetNthWord,  modelWordGetString,
        modelCreateWordSelect,  modelSelectBoundingRect, modelDestroySelect};
    d->view = PkViewTable{sizeof(PkViewTable),
                          viewRegisterNotification,
                          viewUnregisterNotification,
                          viewRegisterDrawing,
                          viewUnregisterDrawing,
                          viewAvDocGetPdDoc,
                          viewAvDocGetPageView,
                          viewPageViewGetAvDoc,
                          viewPageViewGetPageNum,
                          viewRectToDevice,
                          viewInvalidateRect,
                          viewSetColor,
                          viewDrawRectOutline,
                          viewGetStandardCursor,
                          viewSetCursor,
                          viewAlert};
    d->win = PkWinTable{sizeof(PkWinTable)};
}

PluginHost::~PluginHost()
{
    for (auto& p : d->pluginList) {
        // Called while the tables and gHost still work, because an unload procedure may call the
        // host, for instance to unregister. gHost is cleared last for that reason.
        if (p->unload) p->unload();
        d->dropRegistrationsOf(reinterpret_cast<PkExtensionId>(p.get()));
    }
    // The libraries stay mapped: the process is ending, and code of theirs may still sit in
    // atexit handlers.
    for (PageRecord* p : d->pages) delete p;
    for (SelectRecord* s : d->selects) delete s;
    gHost = nullptr;
}

QString PluginHost::defaultPluginDir()
{
    // "plugins" beside the program in the build tree; the installed program's library folder.
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/plugins");
    if (QDir(beside).exists()) return beside;
    // FOLIVO_PLUGINS_FROM_BIN is joined to the slash at compile time and so must be a string
    // literal; cleanPath then resolves any ".." in it.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/" FOLIVO_PLUGINS_FROM_BIN));
}

void PluginHost::start(const QString& dir)
{
    if (d->started) return;
    d->started = true;
    const QStringList files = QDir(dir).entryList({QStringLiteral("*.so")}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QString& f : files) {
        const PluginLoad result = loadPlugin(QDir(dir).filePath(f));
        if (result != PluginLoad::Loaded && result != PluginLoad::AlreadyLoaded)
            std::fprintf(stderr, "folivo: plug-in %s refused (%d)\n", qPrintable(f), static_cast<int>(result));
    }
    // Sent after the whole folder has been tried, so a handler runs when the other plug-ins are
    // already in place. A plug-in loaded later through loadPlugin does not get this event.
    d->dispatch(PK_NOTIFY_VIEWER_INITIALISED,
                [](const Registration& r) { reinterpret_cast<PkViewerInitialisedProc>(r.proc)(r.clientData); });
}

// Takes a library through entry, set-up, handshake, import-and-register and init, in that order,
// and undoes the load at the first refusal. The canonical path makes a symbolic link to a loaded
// file count as AlreadyLoaded.
PluginLoad PluginHost::loadPlugin(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    for (auto& p : d->pluginList)
        if (p->path == canonical) return PluginLoad::AlreadyLoaded;
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call.
    // RTLD_LOCAL keeps a library's symbols, among them the entry name they share, from serving
    // other libraries.
    void* lib = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return PluginLoad::NotALibrary;

    auto record = std::make_unique<PluginRecord>();
    record->path = canonical;
    record->library = lib;
    const auto id = reinterpret_cast<PkExtensionId>(record.get());
    // Listed before any plug-in code runs, since the record's address is the id that code will use
    // to register procedures.
    d->pluginList.push_back(std::move(record));
    PluginRecord* rec = d->pluginList.back().get();
    // Registrations go first and dlclose last, so no pointer into the unmapped code stays behind.
    // This destroys rec, which must not be used after the call.
    auto refuse = [this, rec, id, lib](PluginLoad why) {
        d->dropRegistrationsOf(id);
        std::erase_if(d->pluginList, [rec](const std::unique_ptr<PluginRecord>& p) { return p.get() == rec; });
        dlclose(lib);
        return why;
    };

    auto entry = reinterpret_cast<PkPlugInMainProc>(dlsym(lib, PK_ENTRY_NAME));
    if (!entry) return refuse(PluginLoad::NoEntry);
    const PkHostData hostData{id, &d->core};
    uint32_t version = 0;
    PkSetupProc setup = nullptr;
    if (!entry(PK_HANDSHAKE_V0200, &version, &setup, &hostData) || version != PK_HANDSHAKE_V0200 || !setup)
        return refuse(PluginLoad::WrongVersion);

    PkSetupData setupData{sizeof(PkSetupData), id, &d->core, nullptr};
    if (!setup(PK_HANDSHAKE_V0200, &setupData) || !setupData.handshake) return refuse(PluginLoad::SetupFailed);
    PkHandshakeData hs{sizeof(PkHandshakeData), 0, nullptr, nullptr, nullptr};
    // The plug-in fills hs, and its name must be a non-zero atom, normally obtained from
    // coreNameToAtom. The two procedures run below are optional: null counts as success.
    if (!setupData.handshake(PK_HANDSHAKE_V0200, &hs) || hs.extensionName == 0) return refuse(PluginLoad::SetupFailed);
    rec->name = hs.extensionName;
    if (hs.importReplaceAndRegister && !hs.importReplaceAndRegister()) return refuse(PluginLoad::InitFailed);
    if (hs.init && !hs.init()) return refuse(PluginLoad::InitFailed);
    // Set only once everything has succeeded, so a plug-in refused earlier is closed without its
    // unload procedure being called.
    rec->unload = hs.unload;
    return PluginLoad::Loaded;
}

QStringList PluginHost::plugins() const
{
    QStringList names;
    for (auto& p : d->pluginList)
        names << QString::fromStdString(p->name < d->atoms.size() ? d->atoms[p->name] : std::string());
    return names;
}

PkAvDoc PluginHost::addDocument(PdfDocument* doc, HostPageView* view)
{
    auto* rec = new DocRecord{doc, view};
    d->docs.insert(rec);
    d->views.insert(view);
    return reinterpret_cast<PkAvDoc>(rec);
}

// Ends the validity of the handle together with the finders and pages made from it; an unknown
// handle is ignored. The view stays registered until removePageView. Selections survive because
// they hold only a rectangle.
void PluginHost::removeDocument(PkAvDoc doc)
{
    auto* rec = reinterpret_cast<DocRecord*>(doc);
    if (!d->docs.erase(rec)) return;
    // Whatever a plug-in still holds on this document goes with it.
    for (auto it = d->finders.begin(); it != d->finders.end();) {
        if (it->second->doc == rec) {
            // The set entry goes first, while the record that supplies its address still exists;
            // erasing from finders frees it.
            d->finderSet.erase(it->second.get());
            it = d->finders.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(d->pages, [rec](PageRecord* p) {
        if (p->doc != rec) return false;
        delete p;
        return true;
    });
    delete rec;
}

void PluginHost::removePageView(HostPageView* view)
{
    // Collected first because removeDocument erases from docs, which would invalidate the iterator
    // of a loop running over it.
    std::vector<DocRecord*> gone;
    for (DocRecord* rec : d->docs)
        if (rec->view == view) gone.push_back(rec);
    for (DocRecord* rec : gone) removeDocument(reinterpret_cast<PkAvDoc>(rec));
    d->views.erase(view);
}

void PluginHost::notifyDocumentOpened(PkAvDoc doc)
{
    d->dispatch(PK_NOTIFY_DOC_DID_OPEN,
                [doc](const Registration& r) { reinterpret_cast<PkDocDidOpenProc>(r.proc)(doc, 0, r.clientData); });
}

void PluginHost::notifyPageViewChanged(HostPageView* view, int how)
{
    if (!d->views.count(view)) return;
    const auto handle = reinterpret_cast<PkPageView>(view);
    d->dispatch(PK_NOTIFY_PAGE_VIEW_DID_CHANGE, [handle, how](const Registration& r) {
        reinterpret_cast<PkPageViewDidChangeProc>(r.proc)(handle, how, r.clientData);
    });
}

void PluginHost::drawPageView(HostPageView* view, QPainter& painter, const QRect& update)
{
    if (!d->views.count(view) || d->drawProcs.empty()) return;
    // QRect's right() and bottom() name the last pixel inside, whereas PkDevRect is exclusive: a
    // rectangle 100 wide at 0 has right() 99 and is passed as 100.
    const PkDevRect area{clampDevice(update.left()), clampDevice(update.top()), clampDevice(update.right() + 1),
                         clampDevice(update.bottom() + 1)};
    d->drawingView = view;
    d->painter = &painter;
    d->colour = Qt::black;
    // Works on a copy so that a drawing procedure may register or unregister without upsetting the
    // loop; an added procedure first runs in the next pass.
    const std::vector<DrawRegistration> procs = d->drawProcs;
    for (const DrawRegistration& r : procs) r.proc(reinterpret_cast<PkPageView>(view), &area, r.clientData);
    // From here on drawing calls raise PK_ERR_NOT_DRAWING again, and the pointer to the caller's
    // painter is not kept beyond the pass.
    d->drawingView = nullptr;
    d->painter = nullptr;
}

void PluginHost::injectFault(int32_t code)
{
    d->injectedFault = code;
}

void PluginHost::setAlertHandler(AlertHandler handler)
{
    d->alertHandler = std::move(handler);
}

}  // namespace folivo::pdf
