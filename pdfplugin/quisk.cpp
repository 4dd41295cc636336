// Quisk: outlines the open book's search terms on the PDF page the viewer shows.
//
// The program publishes the book's search text in the shared block "BOOK_BUFFER"; Quisk reads it
// when a document opens and searches the page shown whenever the page, the zoom or the view size
// changes. It keeps the found words in page space and draws them as red outlines at the page
// view's current place each time it paints, so the outlines stay on their words while the page
// scrolls.
//
// The library exports PlugInMain only; everything else reaches the viewer through its host
// tables. All state is process-wide, like the viewer that loads it.
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/book_buffer.h"
#include "pdfplugin/plugin_api.h"
#include "pdfplugin/quisk_search.h"

namespace {

using folivo::quisk::joinRects;
using folivo::quisk::matchTerms;
using folivo::quisk::normaliseWord;
using folivo::quisk::removeSpaces;
using folivo::quisk::splitTerms;

constexpr std::size_t kWordBuffer = 4096;
constexpr std::size_t kHighlightStep = 20;

// "字符串查找失败！" and "关闭" in GBK, the viewer's alert texts.
constexpr char kSearchFailed[] = "\xD7\xD6\xB7\xFB\xB4\xAE\xB2\xE9\xD5\xD2\xCA\xA7\xB0\xDC\xA3\xA1";
constexpr char kClose[] = "\xB9\xD8\xB1\xD5";

struct State {
    PkExtensionId extensionId = nullptr;
    const PkCoreTable* core = nullptr;
    const PkSupportTable* support = nullptr;
    const PkCosTable* cos = nullptr;
    const PkModelTable* model = nullptr;
    const PkViewTable* view = nullptr;
    const PkWinTable* win = nullptr;
    std::string searchText;              // spaces removed; empty = nothing to find
    std::vector<PkPageRect> highlights;  // the found words, in page space
    bool drawingRegistered = false;
};

State g;

void viewerInitialised(void* clientData);
void docDidOpen(PkAvDoc doc, int32_t error, void* clientData);
void pageViewDidChange(PkPageView view, int32_t how, void* clientData);

template <typename Proc>
PkNotifyProc asNotify(Proc proc)
{
    return reinterpret_cast<PkNotifyProc>(proc);
}

void resetHighlights(std::size_t zeroRects)
{
    g.highlights.clear();
    g.highlights.reserve(kHighlightStep);
    g.highlights.resize(zeroRects, PkPageRect{0, 0, 0, 0});
}

void drawHighlights(PkPageView view, const PkDevRect* /*update*/, void* /*clientData*/)
{
    if (g.highlights.empty()) return;
    // Where the words are now: the page may have scrolled since they were found.
    std::vector<PkDevRect> device;
    device.reserve(g.highlights.size());
    for (const PkPageRect& r : g.highlights) {
        PkDevRect d{0, 0, 0, 0};
        g.view->pageViewRectToDevice(view, &r, &d);
        device.push_back(d);
    }
    const PkColor red{1, 0, 0};
    g.view->pageViewSetColor(view, &red);
    for (const PkDevRect& r : joinRects(device)) g.view->pageViewDrawRectOutline(view, &r, 1, nullptr, 0);
}

// Releases what a search holds, whichever step it stopped at.
struct SearchResources {
    PkWordFinder finder = nullptr;
    int32_t listPage = -1;
    PkPdPage page = nullptr;
    ~SearchResources()
    {
        if (page) g.model->pageRelease(page);
        if (finder) {
            if (listPage >= 0) g.model->wordFinderReleaseWordList(finder, listPage);
            g.model->wordFinderDestroy(finder);
        }
    }
};

// Runs the search steps; false when the viewer raised on the way.
bool searchSteps(PkAvDoc doc)
{
    auto raised = [] { return g.support->raisedCode() != 0; };
    PkPdDoc pdDoc = g.view->avDocGetPdDoc(doc);
    if (raised()) return false;
    if (!pdDoc) return true;
    if (PkCursor busy = g.view->getStandardCursor(PK_CURSOR_BUSY)) g.view->setCursor(busy);

    PkPageView pageView = g.view->avDocGetPageView(doc);
    const int32_t pageNum = g.view->pageViewGetPageNum(pageView);
    if (raised()) return false;

    SearchResources res;
    res.finder = g.model->docCreateWordFinder(pdDoc);
    if (raised()) return false;
    const int32_t count = g.model->wordFinderAcquireWordList(res.finder, pageNum);
    res.listPage = pageNum;
    if (raised()) return false;

    std::vector<std::string> words;
    words.reserve(count > 0 ? count : 0);
    std::vector<char> buf(kWordBuffer);
    for (int32_t i = 0; i < count; ++i) {
        PkWord word = g.model->wordFinderGetNthWord(res.finder, i);
        buf[0] = '\0';
        g.model->wordGetString(word, buf.data(), static_cast<int32_t>(buf.size()));
        if (raised()) return false;
        buf.back() = '\0';
        words.push_back(normaliseWord(buf.data()));
    }

    resetHighlights(0);
    const std::vector<int> found = matchTerms(splitTerms(g.searchText), words);
    if (found.empty()) return true;  // silence: nothing on this page

    res.page = g.model->docAcquirePage(pdDoc, pageNum);
    if (raised()) return false;
    std::vector<PkPageRect> rects;
    rects.reserve(found.size());
    PkDevRect last{0, 0, 0, 0};
    for (int index : found) {
        PkTextSelect select = g.model->docCreateWordSelect(pdDoc, res.page, index, 1);
        PkPageRect pageRect{0, 0, 0, 0};
        g.model->textSelectGetBoundingRect(select, &pageRect);
        g.view->pageViewRectToDevice(pageView, &pageRect, &last);
        g.model->textSelectDestroy(select);
        if (raised()) return false;
        rects.push_back(pageRect);
    }
    g.highlights = std::move(rects);
    g.model->pageRelease(res.page);
    res.page = nullptr;
    g.view->pageViewInvalidateRect(pageView, &last);
    return !raised();
}

void search(PkAvDoc doc)
{
    g.support->pushExceptionFrame();
    const bool ok = searchSteps(doc);
    const int32_t code = g.support->popExceptionFrame();
    if (!ok || code != 0) g.view->alert(PK_ALERT_WARNING, kSearchFailed, kClose, nullptr, nullptr, 0);
}

void viewerInitialised(void* /*clientData*/)
{
    if (!g.drawingRegistered)
        g.drawingRegistered = g.view->registerForPageViewDrawing(g.extensionId, drawHighlights, nullptr);
    g.view->unregisterNotification(PK_NOTIFY_VIEWER_INITIALISED, g.extensionId, asNotify(viewerInitialised), nullptr);
}

void docDidOpen(PkAvDoc doc, int32_t /*error*/, void* /*clientData*/)
{
    std::optional<std::string> text = folivo::BookBuffer::read();
    if (!text) {
        g.searchText.clear();
        resetHighlights(kHighlightStep);
        return;
    }
    g.searchText = removeSpaces(*text);
    search(doc);
}

void pageViewDidChange(PkPageView view, int32_t how, void* /*clientData*/)
{
    if (!(how & (PK_CHANGE_PAGE | PK_CHANGE_SIZE | PK_CHANGE_ZOOM)) || g.searchText.empty()) return;
    search(g.view->pageViewGetAvDoc(view));
}

int importReplaceAndRegister()
{
    return g.view->registerNotification(PK_NOTIFY_PAGE_VIEW_DID_CHANGE, g.extensionId, asNotify(pageViewDidChange),
                                        nullptr);
}

int init()
{
    return g.view->registerNotification(PK_NOTIFY_VIEWER_INITIALISED, g.extensionId, asNotify(viewerInitialised),
                                        nullptr) &&
           g.view->registerNotification(PK_NOTIFY_DOC_DID_OPEN, g.extensionId, asNotify(docDidOpen), nullptr);
}

int unload()
{
    g.view->unregisterNotification(PK_NOTIFY_PAGE_VIEW_DID_CHANGE, g.extensionId, asNotify(pageViewDidChange), nullptr);
    g.view->unregisterNotification(PK_NOTIFY_DOC_DID_OPEN, g.extensionId, asNotify(docDidOpen), nullptr);
    return 1;
}

int handshake(uint32_t version, PkHandshakeData* data)
{
    if (version != PK_HANDSHAKE_V0200 || !data) return 0;
    data->extensionName = g.core->nameToAtom("QIVA_FindStringEx");
    data->importReplaceAndRegister = importReplaceAndRegister;
    data->init = init;
    data->unload = unload;
    return 1;
}

template <typename Table>
const Table* hostTable(const char* name)
{
    return static_cast<const Table*>(g.core->getHostTable(g.core->nameToAtom(name), PK_HOST_TABLE_V0400));
}

int setup(uint32_t version, PkSetupData* data)
{
    if (version != PK_HANDSHAKE_V0200 || !data || !data->core) return 0;
    g.extensionId = data->extensionId;
    g.core = data->core;
    g.support = hostTable<PkSupportTable>("AcroSupport");
    if (!g.support) return 0;
    g.cos = hostTable<PkCosTable>("Cos");
    if (!g.cos) return 0;
    g.model = hostTable<PkModelTable>("PDModel");
    if (!g.model) return 0;
    g.view = hostTable<PkViewTable>("AcroView");
    if (!g.view) return 0;
    g.win = hostTable<PkWinTable>("Win");
    if (!g.win) return 0;
    data->handshake = handshake;
    return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int PlugInMain(uint32_t viewerHandshakeVersion,
                                                                 uint32_t* handshakeVersion, PkSetupProc* setupProc,
                                                                 const PkHostData* hostData)
{
    if (!handshakeVersion || !setupProc || !hostData) return 0;
    // A viewer that loads us again starts from a clean state.
    g = State{};
    g.extensionId = hostData->extensionId;
    g.core = hostData->core;
    *handshakeVersion = viewerHandshakeVersion < PK_HANDSHAKE_V0200 ? viewerHandshakeVersion : PK_HANDSHAKE_V0200;
    *setupProc = setup;
    return 1;
}
