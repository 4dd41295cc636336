// The PDF page viewer's plug-in interface: what a plug-in library and the viewer hand each other.
//
// A plug-in is a shared library with one export, PlugInMain. Everything else goes through
// function tables that the viewer offers by name and version ("host tables"), through
// notifications the plug-in registers for, and through a drawing procedure the viewer calls while
// a page view paints. The interface is plain C so that a plug-in needs neither Qt nor the C++
// runtime of the viewer, and no C++ exception ever crosses it.
//
// Start-up, in the viewer's order:
//   1. PlugInMain(viewer's handshake version, &version, &setupProc, &hostData): the plug-in answers
//      the handshake version it speaks and its set-up procedure.
//   2. setupProc(version, &setupData): the plug-in keeps its extension id and the core table,
//      looks up the host tables it needs, and hands back its handshake procedure.
//   3. handshakeProc(version, &handshakeData): the plug-in names itself (an atom) and hands back
//      its import-and-register, initialise and unload procedures.
//   4. import-and-register, then initialise. A plug-in whose steps 1 to 4 fail is unloaded and
//      everything it registered is dropped; the viewer goes on without it.
//   5. Once every plug-in is initialised the viewer raises "viewer initialised".
//
// Threads: the viewer calls plug-ins on its interface thread only; host functions may be called
// from that thread only.
//
// Errors: host functions never throw. A call that fails "raises": it records an error code in the
// innermost exception frame (pushExceptionFrame) and returns a neutral value (null, 0, false).
// popExceptionFrame returns the first code raised in the frame, 0 when nothing was raised, so a
// plug-in can test raisedCode() after each step and stop at the first failure.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PK_HANDSHAKE_V0200 0x20000u  /* the only handshake version spoken */
#define PK_HOST_TABLE_V0400 0x40000u /* version of every host table below */

typedef uint32_t PkAtom;
typedef struct PkExtensionTag* PkExtensionId;
typedef struct PkAvDocTag* PkAvDoc;       /* a document opened in the viewer */
typedef struct PkPdDocTag* PkPdDoc;       /* the PDF document behind a viewer document */
typedef struct PkPageViewTag* PkPageView; /* the view that shows a page of a viewer document */
typedef struct PkPdPageTag* PkPdPage;     /* an acquired page */
typedef struct PkWordFinderTag* PkWordFinder;
typedef struct PkWordTag* PkWord;
typedef struct PkTextSelectTag* PkTextSelect;
typedef struct PkCursorTag* PkCursor;

/* A rectangle on a page, in points (1/72 inch), origin at the top-left corner of the page,
   y growing downwards. */
typedef struct PkPageRect {
    double left, top, right, bottom;
} PkPageRect;

/* A rectangle in a page view's device space: pixels of the view's visible area, origin at its
   top-left corner. Scrolling moves the page under these coordinates, not the coordinates. */
typedef struct PkDevRect {
    int16_t left, top, right, bottom;
} PkDevRect;

typedef struct PkColor {
    double red, green, blue; /* 0 .. 1 */
} PkColor;

/* ---- start-up ---------------------------------------------------------------------------- */

struct PkCoreTable;
struct PkHandshakeData;

/* What the viewer passes to PlugInMain. A plug-in keeps these two words. */
typedef struct PkHostData {
    PkExtensionId extensionId;
    const struct PkCoreTable* core;
} PkHostData;

typedef int (*PkHandshakeProc)(uint32_t handshakeVersion, struct PkHandshakeData* data);

typedef struct PkSetupData {
    uint32_t size; /* sizeof(PkSetupData) */
    PkExtensionId extensionId;
    const struct PkCoreTable* core;
    PkHandshakeProc handshake; /* out */
} PkSetupData;

typedef int (*PkSetupProc)(uint32_t handshakeVersion, PkSetupData* data);
typedef int (*PkStepProc)(void);

typedef struct PkHandshakeData {
    uint32_t size;                       /* sizeof(PkHandshakeData) */
    PkAtom extensionName;                /* out */
    PkStepProc importReplaceAndRegister; /* out, may be null */
    PkStepProc init;                     /* out, may be null */
    PkStepProc unload;                   /* out, may be null */
} PkHandshakeData;

/* The one export of a plug-in library. Returns nonzero when the plug-in can go on. */
typedef int (*PkPlugInMainProc)(uint32_t viewerHandshakeVersion, uint32_t* handshakeVersion, PkSetupProc* setupProc,
                                const PkHostData* hostData);
#define PK_ENTRY_NAME "PlugInMain"

/* ---- the core table: handed over at set-up ------------------------------------------------ */

typedef struct PkCoreTable {
    uint32_t size;
    PkAtom (*nameToAtom)(const char* name);
    const char* (*atomToName)(PkAtom atom); /* valid while the viewer runs */
    /* A host table by name and exact version; null when there is none. */
    const void* (*getHostTable)(PkAtom name, uint32_t version);
} PkCoreTable;

/* ---- "AcroSupport": exception frames ------------------------------------------------------ */

typedef struct PkSupportTable {
    uint32_t size;
    void (*pushExceptionFrame)(void);
    int32_t (*popExceptionFrame)(void); /* first code raised inside, 0 when none */
    int32_t (*raisedCode)(void);        /* first code raised in the innermost frame so far */
    void (*raise)(int32_t code);        /* nonzero code; ignored outside every frame */
} PkSupportTable;

/* Codes the viewer raises. */
#define PK_ERR_BAD_HANDLE 1
#define PK_ERR_BAD_ARGUMENT 2
#define PK_ERR_NOT_DRAWING 3 /* a drawing call outside a drawing procedure */

/* ---- "Cos": the PDF object layer -------------------------------------------------------------
   Offered so that plug-ins written for the full interface find it at set-up. The viewer offers
   no object-level access yet; the table has only its size. */

typedef struct PkCosTable {
    uint32_t size;
} PkCosTable;

/* ---- "PDModel": documents, pages, words and text selections ------------------------------- */

typedef struct PkModelTable {
    uint32_t size;
    int32_t (*docGetNumPages)(PkPdDoc doc);
    PkPdPage (*docAcquirePage)(PkPdDoc doc, int32_t pageNum); /* pages count from 0 */
    void (*pageRelease)(PkPdPage page);

    /* The word finder lists each page's words in reading order. */
    PkWordFinder (*docCreateWordFinder)(PkPdDoc doc);
    void (*wordFinderDestroy)(PkWordFinder finder);
    /* Acquires the words of a page; returns their count (0 on a page without text). */
    int32_t (*wordFinderAcquireWordList)(PkWordFinder finder, int32_t pageNum);
    void (*wordFinderReleaseWordList)(PkWordFinder finder, int32_t pageNum);
    /* The n-th word of the list acquired last; valid until that list is released. */
    PkWord (*wordFinderGetNthWord)(PkWordFinder finder, int32_t n);
    /* Copies the word's text in GBK with a terminating NUL, cut to bufSize - 1 bytes; returns
       the number of bytes copied. */
    int32_t (*wordGetString)(PkWord word, char* buf, int32_t bufSize);

    /* A selection of `count` words from word index `first` of the page. */
    PkTextSelect (*docCreateWordSelect)(PkPdDoc doc, PkPdPage page, int32_t first, int32_t count);
    int (*textSelectGetBoundingRect)(PkTextSelect select, PkPageRect* rect);
    void (*textSelectDestroy)(PkTextSelect select);
} PkModelTable;

/* ---- "AcroView": viewer documents, page views, notifications, drawing --------------------- */

enum PkNotification {
    PK_NOTIFY_VIEWER_INITIALISED = 1,  /* proc: void (*)(void* clientData) */
    PK_NOTIFY_DOC_DID_OPEN = 2,        /* proc: void (*)(PkAvDoc doc, int32_t error, void* clientData) */
    PK_NOTIFY_PAGE_VIEW_DID_CHANGE = 3 /* proc: void (*)(PkPageView view, int32_t how, void* clientData) */
};

/* The `how` flags of PK_NOTIFY_PAGE_VIEW_DID_CHANGE. */
#define PK_CHANGE_SCROLL 1
#define PK_CHANGE_PAGE 2
#define PK_CHANGE_SIZE 4
#define PK_CHANGE_ZOOM 8

typedef void (*PkNotifyProc)(void);
typedef void (*PkViewerInitialisedProc)(void* clientData);
typedef void (*PkDocDidOpenProc)(PkAvDoc doc, int32_t error, void* clientData);
typedef void (*PkPageViewDidChangeProc)(PkPageView view, int32_t how, void* clientData);

/* Called while a page view paints, after the page itself; `update` is the area being painted. */
typedef void (*PkDrawProc)(PkPageView view, const PkDevRect* update, void* clientData);

#define PK_CURSOR_BUSY 1112 /* standard cursor: the viewer is working */

#define PK_ALERT_ERROR 0
#define PK_ALERT_WARNING 1
#define PK_ALERT_NOTE 2

typedef struct PkViewTable {
    uint32_t size;
    int (*registerNotification)(int32_t kind, PkExtensionId owner, PkNotifyProc proc, void* clientData);
    int (*unregisterNotification)(int32_t kind, PkExtensionId owner, PkNotifyProc proc, void* clientData);
    /* The procedure is called for every page view of the viewer. */
    int (*registerForPageViewDrawing)(PkExtensionId owner, PkDrawProc proc, void* clientData);
    int (*unregisterForPageViewDrawing)(PkExtensionId owner, PkDrawProc proc, void* clientData);

    PkPdDoc (*avDocGetPdDoc)(PkAvDoc doc);
    PkPageView (*avDocGetPageView)(PkAvDoc doc);
    PkAvDoc (*pageViewGetAvDoc)(PkPageView view);
    int32_t (*pageViewGetPageNum)(PkPageView view); /* from 0 */
    void (*pageViewRectToDevice)(PkPageView view, const PkPageRect* in, PkDevRect* out);
    /* Asks the view to repaint that area (later, from the event loop). */
    void (*pageViewInvalidateRect)(PkPageView view, const PkDevRect* area);
    /* Drawing calls: valid only inside a drawing procedure. */
    void (*pageViewSetColor)(PkPageView view, const PkColor* color);
    void (*pageViewDrawRectOutline)(PkPageView view, const PkDevRect* rect, int32_t lineWidth, const int32_t* dashes,
                                    int32_t dashCount);

    PkCursor (*getStandardCursor)(int32_t id); /* null when the viewer has no such cursor */
    void (*setCursor)(PkCursor cursor);        /* until the pointer next moves */

    /* A message box with up to three buttons (null = absent); texts in GBK. Returns the button
       pressed, 1 to 3. */
    int32_t (*alert)(int32_t iconType, const char* message, const char* button1, const char* button2,
                     const char* button3, int beep);
} PkViewTable;

/* ---- "Win": the viewer's native windows ------------------------------------------------------
   Offered for plug-ins that look for it at set-up. The viewer gives no access to its native
   windows; the table has only its size. */

typedef struct PkWinTable {
    uint32_t size;
} PkWinTable;

#ifdef __cplusplus
}
#endif
