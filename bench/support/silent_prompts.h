// The page view's prompts for benchmarks: messages go to the terminal and nothing waits for an
// answer, so that a run is never held by a dialog.
#pragma once

#include "reader/doc_prompts.h"

#include <QString>

#include <cstdio>

namespace folivo::bench {

class SilentPrompts : public DocPrompts {
public:
    void message(const QString& text) override { std::fprintf(stderr, "message: %s\n", qPrintable(text)); }
    bool confirm(const QString&) override { return false; }
    QString askSavePath(const SaveDialogRequest&) override { return {}; }
    void setBusy(bool) override {}
};

}  // namespace folivo::bench
