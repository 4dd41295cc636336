#include "reader/prepared_pages.h"

#include "reader/image_formats.h"
#include "reader/page_geometry.h"

#include <QFile>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace folivo {

float PageFit::zoomFor(int width, int height) const
{
    if (mode == Mode::Fixed) return fixedZoom;
    int w = areaWidth, h = areaHeight;
    const bool byWidth = mode == Mode::Width;
    if (byWidth && float(height) * float(w) / float(width) > float(h)) w -= scrollBar;
    if (!byWidth && float(width) * float(h) / float(height) > float(w)) h -= scrollBar;
    return fitZoom(w, h, width, height, byWidth);
}

qint64 PreparedPicture::bytes() const
{
    const CxImage* image = djvu ? static_cast<const CxImage*>(djvu.get()) : picture.get();
    return image ? image->GetEffWidth() * image->GetHeight() : 0;
}

// One page handed to the decoding thread. `done` and `picture` are written by that thread
// under the owner's mutex; `stop` may be raised at any time.
struct PreparedPages::Job {
    std::string path;
    PageFit fit;
    std::atomic<bool> stop{false};
    bool done = false;
    PreparedPicture picture;  // empty when the decode failed or was stopped
};

namespace {

// The types read here: DjVu through its adapter, and raster formats that Qt's readers decode
// (they are safe on any thread; the other back end is left to the interface thread).
int preparedType(const QString& path)
{
    const int type = imageTypeFromExtension(lowerExtension(path.toStdString()));
    switch (type) {
    case kImageDjvu:
    case kImageJpg:
    case kImagePng:
    case kImageBmp:
    case kImageTif: return type;
    default: return kImageUnknown;
    }
}

PreparedPicture decodePage(const std::string& path, int type, const PageFit& fit, const std::atomic<bool>& stop)
{
    PreparedPicture out;
    if (type == kImageDjvu) {
        auto djvu = std::make_unique<CxImageDJVU>();
        if (!djvu->Decode(path.c_str()) || stop) return out;
        const float zoom = fit.zoomFor(int(djvu->GetDjvuWidth()), int(djvu->GetDjvuHeight()));
        // The view renders a DjVu page only at a zoom above 0; it is left to the view otherwise.
        if (!(zoom > 0.0f) || !djvu->GetDjvuFromScale(zoom)) return out;
        if (djvu->GetEffWidth() * djvu->GetHeight() > PreparedPages::kMaxPageBytes) return out;
        out.scale = zoom;
        out.djvu = std::move(djvu);
        return out;
    }
    auto picture = std::make_unique<CxImage>();
    picture->Startup(type);
    picture->Load(path, type);
    // A picture of several frames makes the view ask whether to read them all.
    if (!picture->IsValid() || picture->GetNumFrames() > 1) return out;
    if (picture->GetEffWidth() * picture->GetHeight() > PreparedPages::kMaxPageBytes) return out;
    out.picture = std::move(picture);
    return out;
}

}  // namespace

PreparedPages::PreparedPages(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

PreparedPages::~PreparedPages()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        for (auto& job : queue_) job->stop = true;
    }
    for (Page& page : pages_)
        if (page.job) page.job->stop = true;
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    clear();
}

bool PreparedPages::canPrepare(const QString& path)
{
    return preparedType(path) != kImageUnknown;
}

bool PreparedPages::prepare(const std::string& key, const QString& path, const PageFit& fit)
{
    if (!canPrepare(path)) return false;
    forget(key);
    makeRoom(1);
    auto job = std::make_shared<Job>();
    job->path = QFile::encodeName(path).toStdString();
    job->fit = fit;
    pages_.push_back({key, path, job, {}});
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(job);
    }
    // The decoding thread starts with the first page to prepare: a page view that never gets one
    // (preparing switched off, text books only) starts none.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
    return true;
}

bool PreparedPages::keep(const std::string& key, const QString& path, PreparedPicture& picture)
{
    if (!picture.valid() || picture.bytes() > kMaxPageBytes) return false;
    forget(key);
    makeRoom(1);
    pages_.push_back({key, path, nullptr, std::move(picture)});
    return true;
}

bool PreparedPages::has(const std::string& key) const
{
    return std::any_of(pages_.begin(), pages_.end(), [&key](const Page& p) { return p.key == key; });
}

void PreparedPages::forget(const std::string& key)
{
    const auto it = std::find_if(pages_.begin(), pages_.end(), [&key](const Page& p) { return p.key == key; });
    if (it == pages_.end()) return;
    drop(*it);
    pages_.erase(it);
}

std::optional<PreparedPages::Taken> PreparedPages::take(const std::string& key)
{
    const auto it = std::find_if(pages_.begin(), pages_.end(), [&key](const Page& p) { return p.key == key; });
    if (it == pages_.end()) return std::nullopt;
    Page page = std::move(*it);
    pages_.erase(it);
    if (page.job) {
        // The page the user turns to is still being decoded: what is done of it is not thrown
        // away, the thread finishes it while this one waits.
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return page.job->done; });
        page.picture = std::move(page.job->picture);
        page.job.reset();
    }
    if (!page.picture.valid()) {
        QFile::remove(page.path);
        return std::nullopt;
    }
    return Taken{page.path, std::move(page.picture)};
}

void PreparedPages::stopWork()
{
    for (auto it = pages_.begin(); it != pages_.end();) {
        bool working = false;
        if (it->job) {
            std::lock_guard lock(mutex_);
            working = !it->job->done;
        }
        if (working) {
            drop(*it);
            it = pages_.erase(it);
        } else {
            ++it;
        }
    }
}

void PreparedPages::clear()
{
    for (Page& page : pages_) drop(page);
    pages_.clear();
}

int PreparedPages::decodesDone() const
{
    std::lock_guard lock(mutex_);
    return decodesDone_;
}

void PreparedPages::makeRoom(std::size_t free)
{
    while (!pages_.empty() && pages_.size() + free > capacity_) {
        drop(pages_.front());
        pages_.pop_front();
    }
}

void PreparedPages::drop(Page& page)
{
    if (page.job) {
        page.job->stop = true;
        std::lock_guard lock(mutex_);
        queue_.erase(std::remove(queue_.begin(), queue_.end(), page.job), queue_.end());
        // A finished decode's pixels go now; a running one drops its own when it sees the flag.
        page.job->picture = {};
    }
    page.job.reset();
    page.picture = {};
    if (!page.path.isEmpty()) QFile::remove(page.path);
}

void PreparedPages::run()
{
    // Only this thread: the page the user asked for, decoded on the interface thread, and
    // everything else in the program come first. DjVuLibre's own threads, started from here,
    // inherit the priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (quit_) return;
            job = queue_.front();
            queue_.pop_front();
        }
        PreparedPicture picture;
        if (!job->stop) {
            try {
                picture =
                    decodePage(job->path, preparedType(QFile::decodeName(job->path.c_str())), job->fit, job->stop);
            } catch (...) {
                picture = {};  // the view decodes it again when it is asked for, and says why
            }
        }
        {
            std::lock_guard lock(mutex_);
            if (!job->stop) job->picture = std::move(picture);
            job->done = true;
            ++decodesDone_;
        }
        wake_.notify_all();
    }
}

}  // namespace folivo
