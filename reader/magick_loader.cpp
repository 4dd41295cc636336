// The kit's side of the Magick back end's module (magick_codec.h).
#include "reader/magick_codec.h"

#include "app/core/program_modules.h"

namespace folivo::magick {

const Codec* codec(std::string& error)
{
    // Searched on every call (a stat or two beside a Magick decode), so that a module found
    // missing once is found when it comes back; the module itself is loaded once.
    QString problem;
    const Codec* loaded = programModule<const Codec>("folivo_magick", "folivo_magick_module", &problem);
    if (!loaded) error = problem.toStdString();
    return loaded;
}

}  // namespace folivo::magick
