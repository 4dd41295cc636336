#include "create_views.h"

#include "app/main_frame.h"

namespace folivo {

void createViews(CMainFrame& frame)
{
    // Each view is put in its place here, in the order the frame shows them:
    // frame.setPaneView(index, view) for the pane bar's pages (0 library, 1 catalog,
    // 2 downloads, 3 secondary literature), frame.setCentralWidget(view) for the page view,
    // frame.statusPane(n) for the holders of the status bar's page controls.
    (void)frame;
}

}  // namespace folivo
