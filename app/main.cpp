#include "app/folivo_app.h"

#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] = "Usage: folivo [BOOK.QVB | IMAGE | Folivo://ADDRESS]\n"
                      "\n"
                      "Opens a book of the library, a page image or a link to a book on the server.\n"
                      "When Folivo already runs, the argument is handed to the running window.\n"
                      "\n"
                      "  --help       show this text and exit\n"
                      "  --version    show the version and exit\n";

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("folivo 3.0");
        return 0;
    }
    // The web views are loaded only when a text page first needs them, long after the
    // application exists; they share their GL contexts only if this is set before it.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    folivo::CFolivoApp app(argc, argv);
    if (!app.initInstance()) return app.exitCode();
    return app.exec();
}
