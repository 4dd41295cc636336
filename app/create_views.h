// Creates the views that live in the main frame: the pane bar's four pages and the page view in
// the client area. Each view registers its own window handle (WindowRegistry, under its class
// name) when it is created, which is how the other parts of the program reach it.
#pragma once

namespace folivo {

class CMainFrame;

void createViews(CMainFrame& frame);

}  // namespace folivo
