// A plug-in that needs a host table the viewer does not have.
#include "pdfplugin/plugin_api.h"

namespace {
int setup(uint32_t, PkSetupData* data)
{
    return data->core->getHostTable(data->core->nameToAtom("NoSuchTable"), PK_HOST_TABLE_V0400) != nullptr;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int PlugInMain(uint32_t, uint32_t* version, PkSetupProc* setupProc,
                                                                 const PkHostData*)
{
    *version = PK_HANDSHAKE_V0200;
    *setupProc = setup;
    return 1;
}
