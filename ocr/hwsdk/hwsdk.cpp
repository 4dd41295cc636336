// The engine: one Tesseract recogniser per process behind the four numbered functions.
//
// Tesseract learns its language when it starts, so the recogniser is made when a language is
// chosen (ordinal 3), or at the first recognition if none was chosen, and remade when the
// language changes. One mutex serialises every call: the recogniser is not thread-safe, and
// callers in several threads share it through copies of their wrapper object.
#include "hwsdk.h"
#include "text_output.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace {

const char* languageData(LANGUAGE language)
{
    switch (language) {
    case LANGUAGE_CHI_SIM: return "chi_sim";
    case LANGUAGE_ENG: return "eng";
    }
    return nullptr;
}

bool knownCode(EXPORTCODE code)
{
    return code == EXPORT_GBK || code == EXPORT_UTF8;
}

// Scans often carry no resolution; Tesseract then guesses 70 dpi, which makes it throw away
// small marks (punctuation, thin strokes) as noise. Book scans are 300 dpi far more often.
constexpr int kAssumedDpi = 300;

struct Engine {
    std::mutex mutex;
    bool started = false;
    std::string dataPath;  // empty: the system's folder
    int engineMode = HWSDK_MODE_LSTM;
    EXPORTCODE code = EXPORT_GBK;
    LANGUAGE language = LANGUAGE_CHI_SIM;
    std::unique_ptr<tesseract::TessBaseAPI> recogniser;  // loaded for `language`, or null
};

Engine& engine()
{
    static Engine e;
    return e;
}

// A recogniser for `language`, or null when its data is missing or damaged.
std::unique_ptr<tesseract::TessBaseAPI> loadRecogniser(const Engine& e, LANGUAGE language)
{
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Tesseract reports a missing data file on its own error stream as well as in its result;
    // the status code is our report, so its diagnostics are kept off the caller's terminal.
    api->SetVariable("debug_file", "/dev/null");
    const char* path = e.dataPath.empty() ? nullptr : e.dataPath.c_str();
    if (api->Init(path, languageData(language), static_cast<tesseract::OcrEngineMode>(e.engineMode)) != 0) {
        return nullptr;
    }
    return api;
}

struct PixDeleter {
    void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

PixPtr readImage(const char* path)
{
    // Leptonica prints every failed read; an unreadable image is reported by status instead.
    l_int32 old = setMsgSeverity(L_SEVERITY_NONE);
    PixPtr pix(pixRead(path));
    setMsgSeverity(old);
    return pix;
}

int recognise(Engine& e, const char* imagePath, const char* outputPath, int layout)
{
    if (!e.recogniser) {
        e.recogniser = loadRecogniser(e, e.language);
        if (!e.recogniser) return HWSDK_LANGUAGE_DATA_MISSING;
    }
    PixPtr pix = readImage(imagePath);
    if (!pix) return HWSDK_UNREADABLE_IMAGE;
    // The output file is made before the long part so that a bad path fails at once.
    hwsdk::PendingFile output(outputPath);
    if (!output.ok()) return HWSDK_UNWRITABLE_OUTPUT;

    tesseract::TessBaseAPI& api = *e.recogniser;
    api.SetPageSegMode(static_cast<tesseract::PageSegMode>(layout));
    api.SetImage(pix.get());
    if (pixGetXRes(pix.get()) <= 0) api.SetSourceResolution(kAssumedDpi);
    std::string text;
    bool ok = api.Recognize(nullptr) == 0;
    if (ok) {
        std::unique_ptr<char[]> utf8(api.GetUTF8Text());
        ok = utf8 != nullptr;
        if (ok) text = hwsdk::joinCjkRuns(utf8.get());
    }
    api.Clear();  // drops the page image and results; the language stays loaded
    if (!ok) return HWSDK_RECOGNITION_FAILED;
    if (e.code == EXPORT_GBK) text = hwsdk::utf8ToGbk(text);
    return output.commit(text) ? HWSDK_OK : HWSDK_UNWRITABLE_OUTPUT;
}

}  // namespace

extern "C" {

int hwsdk_ordinal_2(const char* dataPath, int engineMode, int reserved)
{
    if ((engineMode != HWSDK_MODE_LSTM && engineMode != HWSDK_MODE_DEFAULT) || reserved != 0) {
        return HWSDK_BAD_ARGUMENT;
    }
    std::string path = dataPath ? dataPath : "";
    std::error_code error;
    if (!path.empty() && !std::filesystem::is_directory(path, error)) return HWSDK_NO_DATA_FOLDER;

    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    e.recogniser.reset();
    e.started = true;
    e.dataPath = std::move(path);
    e.engineMode = engineMode;
    e.code = EXPORT_GBK;
    e.language = LANGUAGE_CHI_SIM;
    return HWSDK_OK;
}

int hwsdk_ordinal_3(EXPORTCODE code, LANGUAGE language)
{
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    if (!e.started) return HWSDK_NOT_INITIALISED;
    if (!knownCode(code)) return HWSDK_UNKNOWN_ENCODING;
    if (!languageData(language)) return HWSDK_UNKNOWN_LANGUAGE;
    if (language != e.language || !e.recogniser) {
        try {
            auto loaded = loadRecogniser(e, language);
            if (!loaded) return HWSDK_LANGUAGE_DATA_MISSING;
            e.recogniser = std::move(loaded);
        } catch (...) {
            return HWSDK_RECOGNITION_FAILED;
        }
        e.language = language;
    }
    e.code = code;
    return HWSDK_OK;
}

int hwsdk_ordinal_4(const char* imagePath, const char* outputPath, int layout)
{
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    if (!e.started) return HWSDK_NOT_INITIALISED;
    if (!imagePath || !outputPath || layout < HWSDK_LAYOUT_FIRST || layout > HWSDK_LAYOUT_LAST ||
        layout == HWSDK_LAYOUT_NEEDS_ORIENTATION) {
        return HWSDK_BAD_ARGUMENT;
    }
    try {
        return recognise(e, imagePath, outputPath, layout);
    } catch (...) {
        // Nothing may cross the C boundary; the pending output file has removed itself.
        return HWSDK_RECOGNITION_FAILED;
    }
}

int hwsdk_ordinal_11(void)
{
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    if (!e.started) return HWSDK_NOT_INITIALISED;
    e.recogniser.reset();
    e.started = false;
    return HWSDK_OK;
}

}  // extern "C"
