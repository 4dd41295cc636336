#include "OCRRcg.h"

namespace {

// The engine speaks in statuses, 0 meaning success; our callers expect 1 or -1.
int toResult(int status)
{
    return status == 0 ? 1 : -1;
}

// The constants the engine is always called with: the neural-network recogniser, no options, and
// automatic page layout, which suits a scanned page of any shape.
constexpr int kEngineMode = HWSDK_MODE_LSTM;
constexpr int kEngineOptions = 0;
constexpr int kPageLayout = HWSDK_LAYOUT_AUTO;

}  // namespace

OCRRcg::OCRRcg() = default;

// No state to copy: the copy drives the same engine.
OCRRcg::OCRRcg(const OCRRcg&) {}

OCRRcg::~OCRRcg() = default;

OCRRcg& OCRRcg::operator=(const OCRRcg&)
{
    return *this;
}

int OCRRcg::InitRecognize(char* path)
{
    return toResult(hwsdk_ordinal_2(path, kEngineMode, kEngineOptions));
}

int OCRRcg::SetAttRecognize(EXPORTCODE code, LANGUAGE language)
{
    return toResult(hwsdk_ordinal_3(code, language));
}

int OCRRcg::Recognize(char* image, char* output)
{
    return toResult(hwsdk_ordinal_4(image, output, kPageLayout));
}

int OCRRcg::UnitRecognize()
{
    return toResult(hwsdk_ordinal_11());
}
