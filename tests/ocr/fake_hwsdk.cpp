/*
 * Takes the place of the engine's four entry points: each notes its arguments in one process-wide
 * record and returns the status chosen for its ordinal. A test resets the record, sets a status,
 * runs the calling code and then reads the record. Without the reset, counts and statuses carry
 * over from the test before.
 */
#include "fake_hwsdk.h"

#include "hwsdk.h"

#include <array>

namespace {

struct State {
    // Twelve slots make 11, the highest ordinal, a valid index; the other slots go unused.
    std::array<int, 12> status{};
    std::array<FakeHwsdkCall, 12> calls{};
};

State& state()
{
    static State s;
    return s;
}

std::string text(const char* s)
{
    return s ? s : "<null>";
}

}  // namespace

void fakeHwsdkReset()
{
    state() = State{};
}
void fakeHwsdkSetStatus(int ordinal, int status)
{
    state().status.at(ordinal) = status;
}
const FakeHwsdkCall& fakeHwsdkCall(int ordinal)
{
    return state().calls.at(ordinal);
}

extern "C" {

int hwsdk_ordinal_2(const char* dataPath, int engineMode, int reserved)
{
    FakeHwsdkCall& c = state().calls[2];
    ++c.count;
    c.text1 = text(dataPath);
    c.int1 = engineMode;
    c.int2 = reserved;
    return state().status[2];
}

int hwsdk_ordinal_3(EXPORTCODE code, LANGUAGE language)
{
    FakeHwsdkCall& c = state().calls[3];
    ++c.count;
    c.int1 = code;
    c.int2 = language;
    return state().status[3];
}

int hwsdk_ordinal_4(const char* imagePath, const char* outputPath, int layout)
{
    FakeHwsdkCall& c = state().calls[4];
    ++c.count;
    c.text1 = text(imagePath);
    c.text2 = text(outputPath);
    c.int1 = layout;
    return state().status[4];
}

int hwsdk_ordinal_11(void)
{
    ++state().calls[11].count;
    return state().status[11];
}

}  // extern "C"
