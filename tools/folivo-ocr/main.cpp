// folivo-ocr: recognises the text of one image through Glyphor, as any other program would, so
// the library can be tried from a shell.
//
//   folivo-ocr IMAGE [-l chi_sim|eng] [-e utf8|gbk] [-o OUT] [-d DATADIR]
//
// The text goes to OUT, or to standard output when -o is not given. Exit status 0 on success,
// 1 with a message on standard error on any failure.
#include "OCRRcg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char kUsage[] = "usage: folivo-ocr IMAGE [-l chi_sim|eng] [-e utf8|gbk] [-o OUT] [-d DATADIR]\n"
                      "  -l  recognition language (default chi_sim, which reads Latin letters too)\n"
                      "  -e  encoding of the text written (default utf8)\n"
                      "  -o  write the text to OUT instead of standard output\n"
                      "  -d  folder holding the language data (default: the system's)\n";

struct Options {
    std::string image;
    std::string output;  // empty: standard output
    std::string dataDir;
    LANGUAGE language = LANGUAGE_CHI_SIM;
    EXPORTCODE code = EXPORT_UTF8;
};

std::string languageName(LANGUAGE language)
{
    switch (language) {
    case LANGUAGE_CHI_SIM: return "chi_sim";
    case LANGUAGE_ENG: return "eng";
    }
    return "?";
}

int fail(const std::string& message)
{
    std::fprintf(stderr, "folivo-ocr: %s\n", message.c_str());
    return 1;
}

// Parses the arguments into `o`; returns an error message, empty when all is well.
std::string parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-l" || arg == "-e" || arg == "-o" || arg == "-d") {
            if (i + 1 >= argc) return "option " + arg + " needs a value";
            std::string value = argv[++i];
            if (arg == "-l") {
                if (value == "chi_sim")
                    o.language = LANGUAGE_CHI_SIM;
                else if (value == "eng")
                    o.language = LANGUAGE_ENG;
                else
                    return "unknown language '" + value + "' (chi_sim or eng)";
            } else if (arg == "-e") {
                if (value == "utf8" || value == "utf-8")
                    o.code = EXPORT_UTF8;
                else if (value == "gbk")
                    o.code = EXPORT_GBK;
                else
                    return "unknown encoding '" + value + "' (utf8 or gbk)";
            } else if (arg == "-o") {
                o.output = value;
            } else {
                o.dataDir = value;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return "unknown option " + arg;
        } else if (o.image.empty()) {
            o.image = arg;
        } else {
            return "more than one image given";
        }
    }
    if (o.image.empty()) return "no image given";
    return {};
}

// A private folder for the text on its way to standard output; removed with its file.
class ScratchDir {
public:
    ScratchDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/folivo-ocr.XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchDir()
    {
        if (path_.empty()) return;
        unlink(file().c_str());
        rmdir(path_.c_str());
    }
    bool ok() const { return !path_.empty(); }
    std::string file() const { return path_ + "/text"; }

private:
    std::string path_;
};

bool copyToStdout(const std::string& path)
{
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return false;
    char buffer[8192];
    size_t n;
    bool ok = true;
    while (ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        ok = std::fwrite(buffer, 1, n, stdout) == n;
    }
    ok = ok && !std::ferror(in);
    std::fclose(in);
    return std::fflush(stdout) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    Options o;
    if (std::string error = parse(argc, argv, o); !error.empty()) {
        std::fprintf(stderr, "folivo-ocr: %s\n%s", error.c_str(), kUsage);
        return 1;
    }
    // The engine only says that a recognition failed; look at the image first so the message can
    // say which file is at fault in the common case.
    if (access(o.image.c_str(), R_OK) != 0) {
        return fail("cannot read " + o.image + ": " + std::strerror(errno));
    }

    OCRRcg ocr;
    if (ocr.InitRecognize(o.dataDir.data()) != 1) {
        return fail("cannot start the recognition engine" +
                    (o.dataDir.empty() ? std::string() : " on data folder " + o.dataDir));
    }
    // From here on the engine is running and is ended on every path.
    auto finish = [&](int status) {
        ocr.UnitRecognize();
        return status;
    };
    if (ocr.SetAttRecognize(o.code, o.language) != 1) {
        return finish(fail("no usable language data for " + languageName(o.language) + " in " +
                           (o.dataDir.empty() ? std::string("the system's folder") : o.dataDir)));
    }
    ScratchDir scratch;
    std::string target = o.output;
    if (target.empty()) {
        if (!scratch.ok()) return finish(fail("cannot make a temporary folder"));
        target = scratch.file();
    }
    if (ocr.Recognize(o.image.data(), target.data()) != 1) {
        return finish(fail("recognition failed: " + o.image + " is not an image we can read" +
                           (o.output.empty() ? std::string() : ", or " + o.output + " cannot be written")));
    }
    if (o.output.empty() && !copyToStdout(target)) {
        return finish(fail("cannot write the text to standard output"));
    }
    return finish(0);
}
