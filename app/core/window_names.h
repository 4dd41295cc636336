// The names windows register under in the WindowRegistry (window_registry.h). Parts of the
// program reach each other's windows only through these names, so they are spelled once, here,
// as the system has always spelled them.
#pragma once

namespace folivo::window_name {

inline constexpr char kMainFrame[] = "CMainFrame";
inline constexpr char kCatalogView[] = "CCatalogView";
inline constexpr char kBookTreeView[] = "CBookTreeView";
inline constexpr char kBookListView[] = "CBookListView";
// The page view registers twice: under its class name, and as "PICTURE_VIEW", where the catalog
// view and the settings send it pages and style changes.
inline constexpr char kFolivoView[] = "CFolivoView";
inline constexpr char kPageView[] = "PICTURE_VIEW";
// The download tab: the task list and the download engine behind the progress list.
inline constexpr char kDownTaskView[] = "CDownTaskView";
inline constexpr char kDownThreadView[] = "CDownThreadView";
// The secondary-literature pane: the frame sends it the records' fields.
inline constexpr char kBookInfoView[] = "CBookInfoView";

}  // namespace folivo::window_name
