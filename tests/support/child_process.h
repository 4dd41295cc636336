// Child processes that end with the test that started them. A test that aborts (a sanitizer
// report, a crash, a failed check that exits) takes its servers and helpers along, and none of
// them holds a descriptor of whatever runs the tests: a pipe of the runner's kept open by a
// leftover server keeps the runner waiting for the test's output to end, until its time-out.
//
// Each child has SIGKILL as its parent-death signal. That signal follows the thread that forked
// the child, not the process, and tests start servers from fixtures and worker threads that end
// long before the process does: so every fork is made by one thread of our own, which lives as
// long as the process. The same thread copies what children write on their standard error (and
// standard output, unless given a descriptor for it) to this process's standard error. A child
// keeps no other descriptor than 0, 1, 2 and those it is given.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace folivo::test {

namespace child_detail {

// The thread that forks every child and relays their output.
class Spawner {
public:
    // The one of this process (a forked copy of a test process gets its own).
    static Spawner& get()
    {
        static std::atomic<Spawner*> current{nullptr};
        Spawner* s = current.load();
        while (!s || s->owner_ != ::getpid()) {
            auto* fresh = new Spawner;  // never deleted: it serves until the process ends
            if (current.compare_exchange_strong(s, fresh)) {
                fresh->start();
                return *fresh;
            }
            delete fresh;
        }
        return *s;
    }

    // Forks on the spawner thread; the child runs `inChild`, which does not return. `relay`
    // (a read end, or -1) is copied to standard error from then on, once the fork succeeded.
    // The child's pid, or -1.
    pid_t fork(const std::function<void()>& inChild, int relay, int* relayId)
    {
        Job job;
        job.inChild = &inChild;
        job.relay = relay;
        run(job);
        if (relayId) *relayId = job.relayId;
        return job.pid;
    }
    // Copies what is left of relay `id` and stops relaying it (its writers have ended).
    void drop(int id)
    {
        if (id < 0) return;
        Job job;
        job.dropId = id;
        run(job);
    }

private:
    struct Job {
        const std::function<void()>* inChild = nullptr;
        int relay = -1;
        int relayId = -1;
        int dropId = -1;
        pid_t pid = -1;
        bool done = false;
    };
    struct Relay {
        int id;
        int fd;
    };

    Spawner() : owner_(::getpid()) {}
    void start()
    {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
        std::thread([this] { loop(); }).detach();
    }
    void run(Job& job)
    {
        std::unique_lock lock(mutex_);
        jobs_.push_back(&job);
        const char c = 0;
        (void)!::write(wake_[1], &c, 1);
        done_.wait(lock, [&] { return job.done; });
    }

    void loop()
    {
        for (;;) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
            for (const Relay& r : relays_) fds.push_back({r.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents && !copy(fds[i].fd)) close(fds[i].fd);
            if (fds[0].revents) {
                char buf[64];
                while (::read(wake_[0], buf, sizeof buf) > 0) {}
                serve();
            }
        }
    }
    void serve()
    {
        std::unique_lock lock(mutex_);
        while (!jobs_.empty()) {
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            if (job->inChild) {
                job->pid = ::fork();
                if (job->pid == 0) {
                    (*job->inChild)();
                    ::_exit(127);
                }
                if (job->pid > 0 && job->relay >= 0) {
                    job->relayId = nextId_++;
                    relays_.push_back({job->relayId, job->relay});
                }
            } else {
                const auto r = std::find_if(relays_.begin(), relays_.end(),
                                            [&](const Relay& r) { return r.id == job->dropId; });
                if (r != relays_.end()) {
                    ::fcntl(r->fd, F_SETFL, ::fcntl(r->fd, F_GETFL) | O_NONBLOCK);
                    const int fd = r->fd;
                    while (copy(fd)) {}
                    close(fd);
                }
            }
            lock.lock();
            job->done = true;
            done_.notify_all();
        }
    }
    // Copies one piece; false at the end of the pipe (or nothing more to read now).
    static bool copy(int fd)
    {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(2, buf + off, static_cast<size_t>(n - off));
            if (w <= 0 && errno != EINTR) break;
            if (w > 0) off += w;
        }
        return true;
    }
    void close(int fd)
    {
        ::close(fd);
        relays_.erase(std::remove_if(relays_.begin(), relays_.end(), [&](const Relay& r) { return r.fd == fd; }),
                      relays_.end());
    }

    const pid_t owner_;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;
    std::vector<Relay> relays_;  // the spawner thread's alone
    int nextId_ = 0;
};

// A program's path as execve wants it: a name without a slash is looked up on PATH.
inline std::string programPath(const std::string& name)
{
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

}  // namespace child_detail

struct ChildOptions {
    int out = -1;  // becomes the child's standard output; -1: where its standard error goes
    int err = -1;  // becomes the child's standard error; -1: this process's, through the relay
    std::vector<int> keep = {};  // further descriptors the child keeps, at their numbers
    int stopSignal = SIGTERM;    // what the end of this object sends a child still running
};

class ChildProcess {
public:
    using Options = ChildOptions;

    // Runs program args[0] (a path, or a name looked up on PATH) with arguments args[1...].
    explicit ChildProcess(std::vector<std::string> args, Options options = {}) : options_(std::move(options))
    {
        if (args.empty()) return;
        const std::string program = child_detail::programPath(args[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        start([&] {
            ::execve(program.c_str(), argv.data(), environ);
            ::_exit(127);
        });
    }
    // Runs `body` in a forked copy of this process, which exits with what it returns.
    explicit ChildProcess(const std::function<int()>& body, Options options = {}) : options_(std::move(options))
    {
        start([&] { ::_exit(body()); });
    }
    ~ChildProcess() { stop(options_.stopSignal); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // True until the child has ended (it is then waited for).
    bool running()
    {
        if (pid_ <= 0 || ended_) return false;
        if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
        finish();
        return false;
    }
    // Waits for the end; the wait status (-1 for a child that never started).
    int wait()
    {
        if (pid_ > 0 && !ended_) {
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {}
            finish();
        }
        return status_;
    }
    // Sends `signal` to a child still running and waits for it; the wait status.
    int stop(int signal = SIGTERM)
    {
        if (running()) ::kill(pid_, signal);
        return wait();
    }

private:
    void start(const std::function<void()>& exec)
    {
        int relay[2] = {-1, -1};
        const bool relayed = options_.out < 0 || options_.err < 0;
        if (relayed && ::pipe2(relay, O_CLOEXEC) != 0) return;
        const int out = options_.out >= 0 ? options_.out : relay[1];
        const int err = options_.err >= 0 ? options_.err : relay[1];
        std::vector<int> keep = options_.keep;
        std::sort(keep.begin(), keep.end());
        const pid_t parent = ::getpid();
        rlimit files{};
        const int maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                              ? static_cast<int>(files.rlim_cur)
                              : 65536;
        // In the child, before `exec`: nothing that could wait on a lock another thread held.
        const std::function<void()> inChild = [&] {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
            for (const int fd : keep) ::fcntl(fd, F_SETFD, 0);
            // Everything else goes, descriptors of the test runner's included.
            unsigned from = 3;
            for (const int fd : keep) {
                if (fd < 3) continue;
                closeRange(from, static_cast<unsigned>(fd) - 1, maxFd);
                from = static_cast<unsigned>(fd) + 1;
            }
            closeRange(from, UINT_MAX, maxFd);
            exec();
        };
        pid_ = child_detail::Spawner::get().fork(inChild, relay[0], &relayId_);
        if (relay[1] >= 0) ::close(relay[1]);
        if (pid_ <= 0 && relay[0] >= 0) ::close(relay[0]);
    }
    static void closeRange(unsigned first, unsigned last, int maxFd)
    {
        if (first > last) return;
        if (::close_range(first, last, 0) == 0) return;
        for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(maxFd); ++fd) ::close(static_cast<int>(fd));
    }
    void finish()
    {
        ended_ = true;
        child_detail::Spawner::get().drop(relayId_);
        relayId_ = -1;
    }

    Options options_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool ended_ = false;
    int relayId_ = -1;
};

}  // namespace folivo::test
