// The real engine on rendered pages: its statuses for each bad input, OCRRcg over it, and the
// folivo-ocr command. Every test ends the engine, since it is one per process.
#include "OCRRcg.h"
#include "hwsdk.h"
#include "test_page.h"

#include "app/core/gbk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ocrtest;

namespace {

// The tests need this installed language data. If the English file is absent, the copy_file call
// below throws and its test fails.
const char kSystemData[] = "/usr/share/tesseract-ocr/5/tessdata";

// A file that cannot be opened reads as an empty string, so a missing output shows up as missing
// words in expectWords. Binary mode keeps GBK bytes as they are.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// GBK to UTF-8 for checking the engine's GBK output; the strict conversion, which replaces
// nothing, and the other direction from the engine's own. Empty if the bytes are not GBK.
std::string gbkToUtf8(const std::string& gbk)
{
    return folivo::gbkToUtf8Strict(gbk).value_or("");
}

void expectWords(const std::string& text, const std::vector<std::string>& words)
{
    for (const std::string& w : words)
        EXPECT_NE(text.find(w), std::string::npos) << "missing '" << w << "' in:\n" << text;
}

// The folder and the rendered page are made once per suite and shared by its tests, which only
// read the page. FolivoOcr inherits the same static members; that works because the suites run one
// after the other, each with its own set-up and tear-down.
class Recognition : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id keeps test programs running at the same time out of each other's folders.
        // A leftover folder from an earlier process with the same id is removed next.
        dir_ = new fs::path(fs::temp_directory_path() / ("ocr-tests-" + std::to_string(getpid())));
        fs::remove_all(*dir_);
        fs::create_directories(*dir_);
        page_ = (*dir_ / "page.png").string();
        ASSERT_TRUE(renderStandardPage(page_)) << "cannot render the test page (CJK font missing?)";
    }
    static void TearDownTestSuite()
    {
        fs::remove_all(*dir_);
        delete dir_;
    }
    // The status is ignored on purpose: a test that has already ended the engine, or never started
    // it, gets HWSDK_NOT_INITIALISED here, and that is no failure.
    void TearDown() override { hwsdk_ordinal_11(); }

    // A fresh, empty folder for one test's outputs.
    fs::path workDir()
    {
        fs::path d = *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }
    // Counts direct entries only, files and folders alike, without going into subfolders.
    static size_t entries(const fs::path& d)
    {
        return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
    }

    static fs::path* dir_;
    static std::string page_;
};

fs::path* Recognition::dir_ = nullptr;
std::string Recognition::page_;

// One started engine serves all three cases, so this also shows that encoding and language can be
// changed between pages without a restart. Each round writes to the same output file and reads it
// back before the next.
TEST_F(Recognition, PageComesBackAsTextInTheChosenEncodingAndLanguage)
{
    const struct {
        EXPORTCODE code;
        LANGUAGE language;
        bool english, chinese;  // which lines must come back
    } cases[] = {
        {EXPORT_UTF8, LANGUAGE_CHI_SIM, true, true},
        {EXPORT_GBK, LANGUAGE_CHI_SIM, true, true},
        {EXPORT_UTF8, LANGUAGE_ENG, true, false},
    };
    fs::path out = workDir() / "page.txt";
    OCRRcg ocr;
    ASSERT_EQ(ocr.InitRecognize(nullptr), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + ", language " + std::to_string(c.language));
        ASSERT_EQ(ocr.SetAttRecognize(c.code, c.language), 1);
        // The temporary string from out.string() lives until the end of the full expression, so
        // its pointer stays valid for the whole call.
        ASSERT_EQ(ocr.Recognize(page_.data(), out.string().data()), 1);
        std::string raw = readFile(out);
        std::string text = c.code == EXPORT_GBK ? gbkToUtf8(raw) : raw;
        if (c.english) expectWords(text, kEnglishWords);
        // A false flag means only that the Chinese words are not looked for; the English case does
        // not claim they are absent. In the comparison below, UTF-8 output contains the word, so
        // both sides are false, while GBK output lacks those bytes, so both are true.
        if (c.chinese) {
            expectWords(text, kChineseWords);
            // GBK output really is GBK, not UTF-8 passed through.
            EXPECT_EQ(raw.find("图书") == std::string::npos, c.code == EXPORT_GBK);
        }
    }
    EXPECT_EQ(ocr.UnitRecognize(), 1);
}

TEST_F(Recognition, ReadsTheUsualImageFormats)
{
    fs::path d = workDir();
    // The engine is called directly here because OCRRcg would turn each error status into the same
    // -1.
    ASSERT_EQ(hwsdk_ordinal_2("", HWSDK_MODE_LSTM, 0), HWSDK_OK);
    ASSERT_EQ(hwsdk_ordinal_3(EXPORT_UTF8, LANGUAGE_ENG), HWSDK_OK);
    for (const char* ext : {"jpg", "bmp", "tif"}) {
        SCOPED_TRACE(ext);
        std::string image = (d / (std::string("page.") + ext)).string();
        ASSERT_TRUE(renderPage(image, {kEnglishLine}));
        std::string out = (d / "page.txt").string();
        ASSERT_EQ(hwsdk_ordinal_4(image.c_str(), out.c_str(), HWSDK_LAYOUT_AUTO), HWSDK_OK);
        expectWords(readFile(out), kEnglishWords);
    }
    // A page without text is a success with no words.
    std::string blank = (d / "blank.png").string();
    ASSERT_TRUE(renderPage(blank, {}));
    std::string out = (d / "blank.txt").string();
    ASSERT_EQ(hwsdk_ordinal_4(blank.c_str(), out.c_str(), HWSDK_LAYOUT_AUTO), HWSDK_OK);
    // Accepts an empty file as well as one holding just spaces and line feeds; any other character
    // fails the check.
    EXPECT_EQ(readFile(out).find_first_not_of(" \n"), std::string::npos);
    // Other layouts the engine accepts.
    for (int layout : {4, 6, 11}) {
        ASSERT_EQ(hwsdk_ordinal_4(page_.c_str(), out.c_str(), layout), HWSDK_OK) << layout;
        expectWords(readFile(out), kEnglishWords);
    }
}

TEST_F(Recognition, BadInputGivesItsStatusAndLeavesNoOutput)
{
    fs::path d = workDir();
    std::string notImage = (d / "notes.png").string();
    std::ofstream(notImage) << "this is text, not a picture";
    std::string empty = (d / "empty.png").string();
    // The braces matter: with parentheses this statement would be parsed as the declaration of a
    // variable named `empty`, and no file would be made.
    std::ofstream{empty};
    fs::create_directories(d / "taken");
    std::string existing = (d / "existing.txt").string();
    std::ofstream(existing) << "old";

    // Starting the engine and choosing English must succeed first; otherwise the cases below would
    // fail for want of a started engine and not because of their own input.
    ASSERT_EQ(hwsdk_ordinal_2(nullptr, HWSDK_MODE_LSTM, 0), HWSDK_OK);
    ASSERT_EQ(hwsdk_ordinal_3(EXPORT_UTF8, LANGUAGE_ENG), HWSDK_OK);
    const struct {
        const char* name;
        std::string image, output;
        int status;
    } cases[] = {
        {"missing image", (d / "nothing.png").string(), (d / "a.txt").string(), HWSDK_UNREADABLE_IMAGE},
        {"text file as image", notImage, (d / "a.txt").string(), HWSDK_UNREADABLE_IMAGE},
        {"empty image file", empty, (d / "a.txt").string(), HWSDK_UNREADABLE_IMAGE},
        {"folder as image", d.string(), (d / "a.txt").string(), HWSDK_UNREADABLE_IMAGE},
        {"output in a missing folder", page_, (d / "no" / "a.txt").string(), HWSDK_UNWRITABLE_OUTPUT},
        {"output is a folder", page_, (d / "taken").string(), HWSDK_UNWRITABLE_OUTPUT},
        {"old output kept on failure", (d / "nothing.png").string(), existing, HWSDK_UNREADABLE_IMAGE},
    };
    // Taken after the inputs are in place: notes.png, empty.png, taken and existing.txt make 4.
    // The count must still be 4 after each case, which catches leftovers under any name.
    const size_t before = entries(d);
    OCRRcg ocr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hwsdk_ordinal_4(c.image.c_str(), c.output.c_str(), HWSDK_LAYOUT_AUTO), c.status);
        // The casts are needed because Recognize takes plain char pointers. The same input goes
        // through both ways in: the engine gives the exact status, the class gives -1.
        EXPECT_EQ(ocr.Recognize(const_cast<char*>(c.image.c_str()), const_cast<char*>(c.output.c_str())), -1);
        EXPECT_EQ(entries(d), before);  // no partial or temporary file
        EXPECT_FALSE(fs::exists(d / "a.txt"));
        EXPECT_FALSE(fs::exists(d / "no"));
    }
    EXPECT_EQ(readFile(existing), "old");
    EXPECT_EQ(hwsdk_ordinal_4(nullptr, existing.c_str(), HWSDK_LAYOUT_AUTO), HWSDK_BAD_ARGUMENT);
    EXPECT_EQ(hwsdk_ordinal_4(page_.c_str(), nullptr, HWSDK_LAYOUT_AUTO), HWSDK_BAD_ARGUMENT);
    // The output named here already holds "old", so the read after the loop also shows that a
    // refused layout leaves the file untouched.
    for (int layout : {0, 1, 2, 12, 14, -3}) {
        EXPECT_EQ(hwsdk_ordinal_4(page_.c_str(), existing.c_str(), layout), HWSDK_BAD_ARGUMENT) << layout;
    }
    EXPECT_EQ(readFile(existing), "old");
}

// Each function except the start is tried on an ended engine, first directly and then through
// OCRRcg. Ending it twice is an error too, not a silent success.
TEST_F(Recognition, CallsOutsideAStartedEngineFail)
{
    std::string out = (workDir() / "a.txt").string();
    hwsdk_ordinal_11();  // whatever came before, the engine is now ended
    EXPECT_EQ(hwsdk_ordinal_3(EXPORT_UTF8, LANGUAGE_ENG), HWSDK_NOT_INITIALISED);
    EXPECT_EQ(hwsdk_ordinal_4(page_.c_str(), out.c_str(), HWSDK_LAYOUT_AUTO), HWSDK_NOT_INITIALISED);
    EXPECT_EQ(hwsdk_ordinal_11(), HWSDK_NOT_INITIALISED);
    OCRRcg ocr;
    EXPECT_EQ(ocr.SetAttRecognize(EXPORT_UTF8, LANGUAGE_ENG), -1);
    EXPECT_EQ(ocr.Recognize(page_.data(), out.data()), -1);
    EXPECT_EQ(ocr.UnitRecognize(), -1);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Recognition, StartAndAttributeArgumentsAreChecked)
{
    // An ordinary file at an existing path, to show that the data path must be a folder and not
    // merely exist.
    std::string file = (workDir() / "file").string();
    std::ofstream(file) << "x";
    EXPECT_EQ(hwsdk_ordinal_2("/no/such/folder", HWSDK_MODE_LSTM, 0), HWSDK_NO_DATA_FOLDER);
    EXPECT_EQ(hwsdk_ordinal_2(file.c_str(), HWSDK_MODE_LSTM, 0), HWSDK_NO_DATA_FOLDER);
    EXPECT_EQ(hwsdk_ordinal_2("", 7, 0), HWSDK_BAD_ARGUMENT);
    EXPECT_EQ(hwsdk_ordinal_2("", HWSDK_MODE_LSTM, 1), HWSDK_BAD_ARGUMENT);
    // The four refused starts above must not leave the engine half started, so choosing attributes
    // still fails.
    EXPECT_EQ(hwsdk_ordinal_3(EXPORT_UTF8, LANGUAGE_ENG), HWSDK_NOT_INITIALISED);  // none started

    ASSERT_EQ(hwsdk_ordinal_2("", HWSDK_MODE_DEFAULT, 0), HWSDK_OK);
    // Only one argument is wrong in each call, so the status tells which of the two was refused.
    // The last call shows that a valid pair is still accepted after the refusals.
    EXPECT_EQ(hwsdk_ordinal_3(static_cast<EXPORTCODE>(9), LANGUAGE_ENG), HWSDK_UNKNOWN_ENCODING);
    EXPECT_EQ(hwsdk_ordinal_3(EXPORT_UTF8, static_cast<LANGUAGE>(9)), HWSDK_UNKNOWN_LANGUAGE);
    EXPECT_EQ(hwsdk_ordinal_3(EXPORT_UTF8, static_cast<LANGUAGE>(-1)), HWSDK_UNKNOWN_LANGUAGE);
    EXPECT_EQ(hwsdk_ordinal_3(EXPORT_UTF8, LANGUAGE_ENG), HWSDK_OK);
}

// A data folder holding English only: Chinese is refused where it is chosen, and the English
// choice made before stays in force.
TEST_F(Recognition, MissingLanguageDataIsReportedAndThePreviousChoiceStays)
{
    fs::path d = workDir();
    fs::path data = d / "data";
    fs::create_directories(data);
    fs::copy_file(fs::path(kSystemData) / "eng.traineddata", data / "eng.traineddata");
    std::string out = (d / "page.txt").string();

    OCRRcg ocr;
    // The start succeeds although the Chinese data is missing, because no language is loaded at
    // this point.
    ASSERT_EQ(ocr.InitRecognize(data.string().data()), 1);
    // Nothing chosen yet: the default (Chinese) is loaded at the first page.
    EXPECT_EQ(hwsdk_ordinal_4(page_.c_str(), out.c_str(), HWSDK_LAYOUT_AUTO), HWSDK_LANGUAGE_DATA_MISSING);
    ASSERT_EQ(hwsdk_ordinal_3(EXPORT_UTF8, LANGUAGE_ENG), HWSDK_OK);
    EXPECT_EQ(hwsdk_ordinal_3(EXPORT_GBK, LANGUAGE_CHI_SIM), HWSDK_LANGUAGE_DATA_MISSING);
    EXPECT_EQ(ocr.SetAttRecognize(EXPORT_UTF8, LANGUAGE_CHI_SIM), -1);
    // Neither the failed page nor the refused choices may have created the output. The next call
    // then has to work with the English chosen earlier.
    EXPECT_FALSE(fs::exists(out));
    ASSERT_EQ(ocr.Recognize(page_.data(), out.data()), 1);
    expectWords(readFile(out), kEnglishWords);

    // A damaged data file counts as missing.
    std::ofstream(data / "chi_sim.traineddata") << "not language data";
    // The file now exists under the right name, so this refusal must come from its content and not
    // from a missing path.
    EXPECT_EQ(hwsdk_ordinal_3(EXPORT_UTF8, LANGUAGE_CHI_SIM), HWSDK_LANGUAGE_DATA_MISSING);
}

// The settings and the started state belong to the engine, not to the objects. What one object
// sets, the others use, and once one ends the engine the others fail.
TEST_F(Recognition, CopiesDriveOneEngine)
{
    std::string out = (workDir() / "page.txt").string();
    OCRRcg first;
    ASSERT_EQ(first.InitRecognize(nullptr), 1);
    OCRRcg copy(first);
    ASSERT_EQ(copy.SetAttRecognize(EXPORT_UTF8, LANGUAGE_ENG), 1);
    OCRRcg assigned;
    assigned = copy;
    ASSERT_EQ(assigned.Recognize(page_.data(), out.data()), 1);  // English chosen through `copy`
    expectWords(readFile(out), kEnglishWords);
    // The page holds Chinese text too, so its absence here shows that the choice made through
    // `copy` was in force.
    EXPECT_EQ(readFile(out).find("图书"), std::string::npos);
    EXPECT_EQ(first.UnitRecognize(), 1);
    EXPECT_EQ(copy.Recognize(page_.data(), out.data()), -1);  // ended through `first`
    EXPECT_EQ(assigned.UnitRecognize(), -1);
}

// Several threads recognising at once through their own copies: the engine takes them in turn.
TEST_F(Recognition, ThreadsShareTheEngineSafely)
{
    fs::path d = workDir();
    OCRRcg ocr;
    ASSERT_EQ(ocr.InitRecognize(nullptr), 1);
    ASSERT_EQ(ocr.SetAttRecognize(EXPORT_UTF8, LANGUAGE_ENG), 1);
    constexpr int kThreads = 3;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // moves. The initial 0 is neither 1 nor -1, so a result that was never stored is noticed.
    std::vector<int> results(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // `i` is captured by value because the loop goes on changing it while threads run. Each
        // thread owns a copy of the object, and `mutable` keeps that copy non-const.
        threads.emplace_back([&, i, copy = ocr]() mutable {
            std::string out = (d / ("page" + std::to_string(i) + ".txt")).string();
            results[i] = copy.Recognize(page_.data(), out.data());
        });
    }
    // All threads must be joined before the results are read, and before `d` and `results`, which
    // they use by reference, go out of scope.
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], 1);
        expectWords(readFile(d / ("page" + std::to_string(i) + ".txt")), kEnglishWords);
    }
    // One output per thread and nothing else: a temporary file left behind would raise the count
    // above 3.
    EXPECT_EQ(entries(d), static_cast<size_t>(kThreads));
}

// folivo-ocr, run as a user would run it.
class FolivoOcr : public Recognition {
protected:
    struct Run {
        int exitCode;
        std::string out, err;
    };
    // The arguments are pasted into a shell command, so callers put paths in single quotes. Both
    // output streams go to files in the suite's shared folder, outside workDir, and each run
    // overwrites them. OMP_THREAD_LIMIT=1 holds the tool to one OpenMP thread.
    Run run(const std::string& args)
    {
#ifndef FOLIVO_OCR_TOOL
        // The failure is recorded without stopping the test, so a result must still be returned;
        // -1 matches no exit code the tests expect.
        ADD_FAILURE() << "folivo-ocr is not part of this build";
        return {-1, {}, {}};
#else
        fs::path d = *dir_;
        std::string cmd = std::string("OMP_THREAD_LIMIT=1 '") + FOLIVO_OCR_TOOL + "' " + args + " >'" +
                          (d / "stdout").string() + "' 2>'" + (d / "stderr").string() + "'";
        int status = std::system(cmd.c_str());
        // system returns a wait status, not the exit code: on Linux a tool that exits with 1 gives
        // 256, which WEXITSTATUS turns back into 1. Death by a signal is reported as -1.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(d / "stdout"), readFile(d / "stderr")};
#endif
    }
};

TEST_F(FolivoOcr, PrintsThePageInUtf8OrGbk)
{
    Run utf8 = run("'" + page_ + "'");  // by default Chinese, in UTF-8
    EXPECT_EQ(utf8.exitCode, 0) << utf8.err;
    expectWords(utf8.out, kChineseWords);
    expectWords(utf8.out, kEnglishWords);

    Run gbk = run("'" + page_ + "' -l chi_sim -e gbk");
    EXPECT_EQ(gbk.exitCode, 0) << gbk.err;
    // The UTF-8 bytes of the word must be missing from the raw output; the converted text is then
    // searched for the same words as before.
    EXPECT_EQ(gbk.out.find("图书"), std::string::npos);
    expectWords(gbkToUtf8(gbk.out), kChineseWords);
    expectWords(gbkToUtf8(gbk.out), kEnglishWords);
}

TEST_F(FolivoOcr, WritesToAFileWithDashO)
{
    fs::path out = workDir() / "page.txt";
    Run r = run("'" + page_ + "' -l eng -o '" + out.string() + "'");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With -o the text goes to the file alone, so standard output must stay empty.
    EXPECT_EQ(r.out, "");
    expectWords(readFile(out), kEnglishWords);
}

TEST_F(FolivoOcr, FailsWithAMessage)
{
    fs::path d = workDir();
    // This folder exists but is empty, so the start has a real folder to accept and the failure
    // has to be about language data.
    fs::create_directories(d / "nodata");
    const struct {
        std::string args;
        std::string message;  // part of what standard error must say
    } cases[] = {
        {"'" + (d / "missing.png").string() + "'", "missing.png"},
        {"/etc/hostname", "not an image"},
        {"'" + page_ + "' -o '" + (d / "no" / "x.txt").string() + "'", "cannot be written"},
        {"'" + page_ + "' -d '" + (d / "nodata").string() + "'", "no usable language data"},
        {"'" + page_ + "' -l fra", "unknown language"},
        {"'" + page_ + "' -e latin1", "unknown encoding"},
        {"'" + page_ + "' -o", "needs a value"},
        {"", "no image"},
    };
    // Every case must exit with 1 and keep standard output empty, so a caller that pipes the text
    // never takes an error message for page content.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Run r = run(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The tool must not create the missing folder named in the -o case.
    EXPECT_FALSE(fs::exists(d / "no"));
}

}  // namespace
