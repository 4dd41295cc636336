// Shared by the reader tests: a Qt application for the image plug-ins, a scratch folder,
// running the independent tools (ImageMagick's convert, DjVuLibre's c44/cjb2/djvm) that write
// the test files, and the libraries the kit loads when first needed made missing for a while.
#pragma once

#include "app/core/program_modules.h"
#include "reader/ximage_djvu.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace folivo::test {

class QtAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "reader_tests";
            static char* argv[] = {name, nullptr};
            app_ = std::make_unique<QGuiApplication>(argc, argv);
        }
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QGuiApplication> app_;
};

// Runs `program` with `args`; fails the test (and returns false) when it does not exit with 0.
inline bool run(const QString& program, const QStringList& args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString() << ": "
                      << process.readAll().toStdString();
        return false;
    }
    return true;
}

// The output of a successful run, or empty.
inline QByteArray output(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(120000) || process.exitCode() != 0) return {};
    return process.readAllStandardOutput();
}

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Has the program's modules searched in `dirs` for as long as it lives (app/core/program_modules.h).
class ProgramModuleDirs {
public:
    explicit ProgramModuleDirs(const QStringList& dirs) { setProgramModuleDirs(dirs); }
    ~ProgramModuleDirs() { setProgramModuleDirs({}); }
    ProgramModuleDirs(const ProgramModuleDirs&) = delete;
    ProgramModuleDirs& operator=(const ProgramModuleDirs&) = delete;
};

// Has the DjVu adapter load DjVuLibre as `file` for as long as it lives (reader/ximage_djvu.h).
class DjvuLibraryFile {
public:
    explicit DjvuLibraryFile(const char* file) { setDjvuLibraryFile(file); }
    ~DjvuLibraryFile() { setDjvuLibraryFile("libdjvulibre.so.21"); }
    DjvuLibraryFile(const DjvuLibraryFile&) = delete;
    DjvuLibraryFile& operator=(const DjvuLibraryFile&) = delete;
};

}  // namespace folivo::test
