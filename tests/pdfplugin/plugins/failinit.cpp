// A plug-in that registers for notifications and drawing and then fails to initialise. The
// viewer unloads it, so it must also forget what it registered: a call into it afterwards would
// jump into an unmapped library.
#include "pdfplugin/plugin_api.h"

namespace {

PkExtensionId gId;
const PkCoreTable* gCore;
const PkViewTable* gView;

void opened(PkAvDoc, int32_t, void*)
{
    __builtin_trap();
}

void changed(PkPageView, int32_t, void*)
{
    __builtin_trap();
}

void draw(PkPageView, const PkDevRect*, void*)
{
    __builtin_trap();
}

int registerAll()
{
    return gView->registerNotification(PK_NOTIFY_PAGE_VIEW_DID_CHANGE, gId, reinterpret_cast<PkNotifyProc>(changed),
                                       nullptr);
}

int init()
{
    gView->registerNotification(PK_NOTIFY_DOC_DID_OPEN, gId, reinterpret_cast<PkNotifyProc>(opened), nullptr);
    gView->registerForPageViewDrawing(gId, draw, nullptr);
    return 0;
}

int handshake(uint32_t, PkHandshakeData* data)
{
    data->extensionName = gCore->nameToAtom("FailInit");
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
    return gView != nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int PlugInMain(uint32_t, uint32_t* version, PkSetupProc* setupProc,
                                                                 const PkHostData*)
{
    *version = PK_HANDSHAKE_V0200;
    *setupProc = setup;
    return 1;
}
