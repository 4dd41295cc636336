#include "tests/support/child_process.h"
#include "tests/support/test_home.h"
#include "tests/support/qt_app.h"

#include "app/core/handover.h"
#include "app/core/single_instance.h"
#include "app/core/user_dirs.h"
#include "store/book_file.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <filesystem>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace folivo;

namespace {

const QString kFolivo = QStringLiteral(FOLIVO_BIN_DIR "/folivo");

// A first start of the program, killed at the end of the test if it has not ended by then.
test::ChildProcess startFirst(std::vector<std::string> args)
{
    args.insert(args.begin(), kFolivo.toStdString());
    return test::ChildProcess(std::move(args), {.stopSignal = SIGKILL});
}

// Runs a second start of the real program and waits for it while this process's event loop
// keeps serving the hand-over.
int runSecondStart(const QStringList& args, int timeoutMs = 20000)
{
    QProcess second;
    second.start(kFolivo, args);
    if (!second.waitForStarted(5000)) return -100;
    QElapsedTimer timer;
    timer.start();
    while (second.state() != QProcess::NotRunning && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (second.state() != QProcess::NotRunning) {
        second.kill();
        second.waitForFinished();
        return -200;
    }
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -300;
}

}  // namespace

TEST(TwoProcesses, SecondStartHandsItsArgumentToTheFirstAndExits)
{
    test::ensureApp();
    SingleInstance first;
    ASSERT_TRUE(first.isFirst());
    std::vector<std::string> received;
    ASSERT_TRUE(first.listen([&](const std::string& text) { received.push_back(text); }));

    EXPECT_EQ(runSecondStart({"folivo:///host:81/cgi?SendTree&BookId=7"}), 0);
    EXPECT_EQ(runSecondStart({}), 0);  // no argument: the empty text
    EXPECT_EQ(runSecondStart({QChar('/') + QString(4999, QChar('x'))}),
              0);  // a relative one would get a folder in front
    EXPECT_EQ(runSecondStart({QStringLiteral("/书/一.QVB")}), 0);
    EXPECT_EQ(runSecondStart({QStringLiteral("/home/jörg🙂/二.QVB")}), 0);

    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[0], "folivo:///host:81/cgi?SendTree&BookId=7");
    EXPECT_EQ(received[1], "");
    EXPECT_EQ(received[2], '/' + std::string(4094, 'x'));
    // A path is handed over in the file system's bytes, never converted to GBK.
    EXPECT_EQ(received[3], "/书/一.QVB");
    EXPECT_EQ(received[4], "/home/jörg🙂/二.QVB");
}

namespace {

// A small book file (one entry) at `path`.
bool makeBook(const std::string& path)
{
    auto book = BookFile::create(path);
    if (!book) return false;
    book->header.version = 0x0300;
    book->header.entryCount = 1;
    book->entries.resize(1);
    book->entries[0].level = 1;
    return book->writeCatalog() && book->commit();
}

// True while process `pid` has the file open (looked up in /proc, without touching the file's
// lock, which would get in the program's way).
bool openIn(qint64 pid, const std::string& path)
{
    struct stat want {};
    if (::stat(path.c_str(), &want) != 0) return false;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        struct stat st {};
        if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
    }
    return false;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Asks the program to end; true when it has within 10 s.
bool terminates(test::ChildProcess& first)
{
    ::kill(first.pid(), SIGTERM);
    return waitFor([&] { return !first.running(); }, 10000);
}

}  // namespace

TEST(TwoProcesses, BooksUnderAFolderGbkCannotNameOpenFromTheCommandLineAndAHandOver)
{
    test::ensureApp();
    const std::string folder = test::testHome() + "/jörg🙂";
    std::filesystem::create_directories(folder);
    const std::string a = folder + "/甲.QVB", b = folder + "/b c.QVB";
    ASSERT_TRUE(makeBook(a));
    ASSERT_TRUE(makeBook(b));

    auto first = startFirst({a});
    ASSERT_TRUE(first.started());
    EXPECT_TRUE(waitFor([&] { return openIn(first.pid(), a); })) << "the book on the command line did not open";

    // A file manager hands a "file:" URI over; the running program opens that book instead.
    const QByteArray uri = QUrl::fromLocalFile(QString::fromStdString(b)).toEncoded();
    ASSERT_TRUE(uri.startsWith("file:///") && uri.contains("%F0%9F%99%82")) << uri.toStdString();
    EXPECT_EQ(runSecondStart({QString::fromLatin1(uri)}), 0);
    EXPECT_TRUE(waitFor([&] { return openIn(first.pid(), b) && !openIn(first.pid(), a); }))
        << "the handed-over book did not open";

    EXPECT_TRUE(terminates(first));
}

TEST(TwoProcesses, StartingTheProgramTwiceLeavesOneRunning)
{
    test::ensureApp();
    auto first = startFirst({});
    ASSERT_TRUE(first.started());
    // It listens once its window is up.
    const QString socket = QString::fromStdString(runtimeDir() + "/" + instanceName());
    QElapsedTimer timer;
    timer.start();
    while (!QFileInfo::exists(socket) && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(QFileInfo::exists(socket));

    EXPECT_EQ(runSecondStart({"Folivo://S1/host/x?SendText"}), 0);
    EXPECT_EQ(runSecondStart({}), 0);
    EXPECT_TRUE(first.running());

    EXPECT_TRUE(terminates(first));
    // With the first gone, the next start is a first one again.
    const SingleInstance after;
    EXPECT_TRUE(after.isFirst());
}

TEST(TwoProcesses, HelpAndVersionNeedNoWindow)
{
    for (const char* arg : {"--help", "--version"}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM");
        env.remove("DISPLAY");
        p.setProcessEnvironment(env);
        p.start(kFolivo, {arg});
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 0) << arg;
        EXPECT_FALSE(p.readAllStandardOutput().isEmpty()) << arg;
    }
}
