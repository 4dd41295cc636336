#include "tests/support/test_home.h"
#include "tests/support/qt_app.h"

#include "app/core/handover.h"
#include "app/core/single_instance.h"
#include "app/core/user_dirs.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

using namespace folivo;

namespace {

const QString kFolivo = QStringLiteral(FOLIVO_BIN_DIR "/folivo");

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
    EXPECT_EQ(runSecondStart({QString(5000, QChar('x'))}), 0);
    EXPECT_EQ(runSecondStart({QStringLiteral("/书/一.QVB")}), 0);

    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0], "folivo:///host:81/cgi?SendTree&BookId=7");
    EXPECT_EQ(received[1], "");
    EXPECT_EQ(received[2], std::string(4095, 'x'));
    EXPECT_EQ(received[3], "/\xCA\xE9/\xD2\xBB.QVB");  // handed over in GBK
}

TEST(TwoProcesses, StartingTheProgramTwiceLeavesOneRunning)
{
    test::ensureApp();
    QProcess first;
    first.start(kFolivo, {});
    ASSERT_TRUE(first.waitForStarted(5000));
    // It listens once its window is up.
    const QString socket = QString::fromStdString(runtimeDir() + "/" + instanceName());
    QElapsedTimer timer;
    timer.start();
    while (!QFileInfo::exists(socket) && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(QFileInfo::exists(socket));

    EXPECT_EQ(runSecondStart({"Folivo://S1/host/x?SendText"}), 0);
    EXPECT_EQ(runSecondStart({}), 0);
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate();
    EXPECT_TRUE(first.waitForFinished(10000));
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
