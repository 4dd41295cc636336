// Process-wide values the catalog view keeps for the page view and the page navigation. The
// catalog view writes them on the interface thread; others read them.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace folivo {

// Set when an entry is opened, cleared when a book open is requested: the page view repaints
// or re-lays out its browser only while a page is wanted.
inline std::atomic<bool> pageRequested{false};
// 0-based index of the page on screen (-1: none).
inline std::atomic<int> currentPage{-1};
// The open book came from a server (a local book is read as it is, whatever HandoverMode says).
inline std::atomic<bool> remoteBookOpen{false};

// The label of the book on screen (the catalog root's text, "%s(%s)", UTF-8). The page view
// compares it with the label of the book it last showed to decide whether to fit a new book
// to the window's width.
inline std::mutex& bookLabelMutex()
{
    static std::mutex m;
    return m;
}
inline std::string& bookLabelValue()
{
    static std::string v;
    return v;
}
inline std::string currentBookLabel()
{
    std::lock_guard lock(bookLabelMutex());
    return bookLabelValue();
}
inline void setCurrentBookLabel(std::string label)
{
    std::lock_guard lock(bookLabelMutex());
    bookLabelValue() = std::move(label);
}

}  // namespace folivo
