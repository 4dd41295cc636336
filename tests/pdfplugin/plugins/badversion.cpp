// A plug-in that speaks only an older handshake.
#include "pdfplugin/plugin_api.h"

namespace {
int setup(uint32_t, PkSetupData*)
{
    return 1;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int PlugInMain(uint32_t, uint32_t* version, PkSetupProc* setupProc,
                                                                 const PkHostData*)
{
    *version = 0x10000;
    *setupProc = setup;
    return 1;
}
