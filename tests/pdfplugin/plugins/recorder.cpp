// A plug-in that writes down the notifications it receives, for the viewer's tests to read
// through RecorderLog (found with dlsym on the same library).
#include <string>

#include "pdfplugin/plugin_api.h"

namespace {

PkExtensionId gId;
const PkCoreTable* gCore;
const PkViewTable* gView;
// Grows in order of arrival, one semicolon-closed entry per notification, until RecorderLog is
// called with a nonzero argument. A page-view change with flags 12 adds "change:12;".
std::string gLog;

void opened(PkAvDoc, int32_t, void*)
{
    gLog += "open;";
}

void changed(PkPageView, int32_t how, void*)
{
    gLog += "change:" + std::to_string(how) + ";";
}

// The cast is needed because this handler takes a page view and the one in init a document, while
// both register through one procedure type.
int registerAll()
{
    return gView->registerNotification(PK_NOTIFY_PAGE_VIEW_DID_CHANGE, gId, reinterpret_cast<PkNotifyProc>(changed),
                                       nullptr);
}

int init()
{
    return gView->registerNotification(PK_NOTIFY_DOC_DID_OPEN, gId, reinterpret_cast<PkNotifyProc>(opened), nullptr);
}

int handshake(uint32_t, PkHandshakeData* data)
{
    data->extensionName = gCore->nameToAtom("Recorder");
    data->importReplaceAndRegister = registerAll;
    data->init = init;
    return 1;
}

int setup(uint32_t, PkSetupData* data)
{
    gId = data->extensionId;
    gCore = data->core;
    gView = static_cast<const PkViewTable*>(gCore->getHostTable(gCore->nameToAtom("AcroView"), PK_HOST_TABLE_V0400));
    data->handshake = handshake;
    // A null view table makes setup return 0; registerAll and init use gView without a check of
    // their own.
    return gView != nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* RecorderLog(int clear)
{
    // The returned pointer refers to this static copy, so clearing gLog leaves the text readable,
    // but the next call overwrites it.
    static std::string copy;
    copy = gLog;
    if (clear) gLog.clear();
    return copy.c_str();
}

extern "C" __attribute__((visibility("default"))) int PlugInMain(uint32_t, uint32_t* version, PkSetupProc* setupProc,
                                                                 const PkHostData*)
{
    *version = PK_HANDSHAKE_V0200;
    *setupProc = setup;
    return 1;
}
