// Folivo's start, as `folivo` runs it (the application object, its start-up and the main window
// with every view), reporting the window's first painted frame.
#include "first_paint.h"

#include "app/folivo_app.h"
#include "app/main_frame.h"

int main(int argc, char** argv)
{
    folivo::CFolivoApp app(argc, argv);
    if (!app.initInstance()) return 2;
    folivo::bench::FirstPaint probe(app.mainFrame());
    return app.exec();
}
