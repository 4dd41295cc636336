// PreparedPages: the picture pages the page view holds decoded besides the one on screen: the
// next page in reading order, decoded in the background before the user turns to it, and the
// page the user just left, so that a turn either way paints from memory.
//
// A page is decoded as the page view would show it: a DjVu page rendered at the zoom its fit
// (or the fixed zoom) gives for the view's size, upright; a raster page read whole (the view
// scales it as it paints). Only formats that decode safely off the interface thread are taken:
// DjVu and the formats Qt reads; a picture of several frames is left to the page view, which
// asks the user about them.
//
// Memory is bounded: at most `capacity` pages (done or in work), each at most kMaxPageBytes of
// pixels; the oldest goes first, and its file with it. The decodes run one at a time on a
// thread of their own at the lowest scheduling priority, so they yield the processors to the
// page the user asked for; stopWork() abandons them.
//
// Threads: every member is called from one thread (the page view's); the decoding thread only
// fills in the jobs it was handed.
#pragma once

#include "reader/image_kit.h"
#include "reader/ximage_djvu.h"

#include <QString>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace folivo {

// How a new picture is zoomed: fitted to the width or the height of the view's area (less the
// scroll bar the fitted page will need across), or at a fixed zoom.
struct PageFit {
    enum class Mode { Width, Height, Fixed };
    Mode mode = Mode::Width;
    float fixedZoom = 1.0f;
    int areaWidth = 0;
    int areaHeight = 0;
    int scrollBar = 0;
    // The zoom for a page of `width` x `height` (as shown, after any turns).
    float zoomFor(int width, int height) const;
};

// A decoded page: a raster picture, or a DjVu page with its rendering at `scale`.
struct PreparedPicture {
    std::unique_ptr<CxImage> picture;
    std::unique_ptr<CxImageDJVU> djvu;
    double scale = 0.0;  // the DjVu page's rendering; 0 for a raster picture
    bool valid() const { return picture || djvu; }
    qint64 bytes() const;
};

class PreparedPages {
public:
    static constexpr qint64 kMaxPageBytes = qint64(64) << 20;

    explicit PreparedPages(std::size_t capacity = 2);
    ~PreparedPages();  // abandons the work, waits for the thread, deletes the files
    PreparedPages(const PreparedPages&) = delete;
    PreparedPages& operator=(const PreparedPages&) = delete;

    // True when `path` is a picture this class can prepare.
    static bool canPrepare(const QString& path);
    // Decodes the picture file `path` in the background for `fit`. On true the file is ours
    // (deleted with the page); false when it is no picture this class prepares.
    bool prepare(const std::string& key, const QString& path, const PageFit& fit);
    // Keeps a page already decoded (the one the view leaves), with its file. False (and nothing
    // taken) when it is too large to keep.
    bool keep(const std::string& key, const QString& path, PreparedPicture& picture);
    bool has(const std::string& key) const;
    // Forgets the page under `key` (its decode abandoned, its file deleted).
    void forget(const std::string& key);
    // The page under `key`, waiting for its decode when that is still in work; removed from
    // here, its file handed to the caller. Nothing when there is no such page or its decode
    // failed (the file is then deleted).
    struct Taken {
        QString path;
        PreparedPicture picture;
    };
    std::optional<Taken> take(const std::string& key);
    // Abandons every decode in work (its page is forgotten and its file deleted).
    void stopWork();
    // Forgets every page.
    void clear();

    std::size_t size() const { return pages_.size(); }
    std::size_t capacity() const { return capacity_; }
    // Decodes finished so far (for tests).
    int decodesDone() const;

private:
    struct Job;
    struct Page {
        std::string key;
        QString path;
        std::shared_ptr<Job> job;  // null for a page kept as it was
        PreparedPicture picture;   // a kept page
    };
    void makeRoom(std::size_t free);
    void drop(Page& page);
    void run();

    std::size_t capacity_;
    std::deque<Page> pages_;  // oldest first
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    int decodesDone_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace folivo
