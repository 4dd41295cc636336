// OCRRcg against the stand-in engine: each method reaches its engine function with the arguments
// fixed by the interface, and the engine's status becomes 1 (zero) or -1 (anything else).
//
// This program is linked to the stand-in before Glyphor, so the stand-in's functions come first
// in the process's symbol lookup and take the calls Glyphor makes to the engine.
#include "OCRRcg.h"
#include "fake_hwsdk.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

namespace {

// The class carries nothing but its virtual destructor's table pointer.
static_assert(sizeof(OCRRcg) == sizeof(void*));
static_assert(std::has_virtual_destructor_v<OCRRcg>);

struct MethodCase {
    const char* name;
    int ordinal;
    std::function<int(OCRRcg&)> call;
    std::function<void(const FakeHwsdkCall&)> checkArguments;
};

char kDataPath[] = "/data/ocr";
char kImage[] = "/pages/p1.png";
char kOutput[] = "/pages/p1.txt";

const MethodCase kMethods[] = {
    {"InitRecognize", 2, [](OCRRcg& o) { return o.InitRecognize(kDataPath); },
     [](const FakeHwsdkCall& c) {
         EXPECT_EQ(c.text1, "/data/ocr");
         EXPECT_EQ(c.int1, 1);
         EXPECT_EQ(c.int2, 0);
     }},
    {"SetAttRecognize", 3,
     // Values the engine does not know still pass through unchanged: checking them is its job.
     [](OCRRcg& o) { return o.SetAttRecognize(static_cast<EXPORTCODE>(42), static_cast<LANGUAGE>(77)); },
     [](const FakeHwsdkCall& c) {
         EXPECT_EQ(c.int1, 42);
         EXPECT_EQ(c.int2, 77);
     }},
    {"Recognize", 4, [](OCRRcg& o) { return o.Recognize(kImage, kOutput); },
     [](const FakeHwsdkCall& c) {
         EXPECT_EQ(c.text1, "/pages/p1.png");
         EXPECT_EQ(c.text2, "/pages/p1.txt");
         EXPECT_EQ(c.int1, 3);
     }},
    {"UnitRecognize", 11, [](OCRRcg& o) { return o.UnitRecognize(); }, [](const FakeHwsdkCall&) {}},
};

TEST(GlyphorStatus, EachMethodForwardsAndMapsTheStatus)
{
    const struct {
        int status;
        int expected;
    } statuses[] = {{0, 1}, {5, -1}, {-1, -1}, {1, -1}};
    for (const MethodCase& m : kMethods) {
        for (auto [status, expected] : statuses) {
            SCOPED_TRACE(std::string(m.name) + " with engine status " + std::to_string(status));
            fakeHwsdkReset();
            fakeHwsdkSetStatus(m.ordinal, status);
            OCRRcg ocr;
            EXPECT_EQ(m.call(ocr), expected);
            for (int ordinal : {2, 3, 4, 11}) {
                EXPECT_EQ(fakeHwsdkCall(ordinal).count, ordinal == m.ordinal ? 1 : 0) << "engine function " << ordinal;
            }
            m.checkArguments(fakeHwsdkCall(m.ordinal));
        }
    }
}

TEST(GlyphorStatus, NullPathsReachTheEngineAsNull)
{
    fakeHwsdkReset();
    OCRRcg ocr;
    EXPECT_EQ(ocr.InitRecognize(nullptr), 1);
    EXPECT_EQ(fakeHwsdkCall(2).text1, "<null>");
    EXPECT_EQ(ocr.Recognize(nullptr, nullptr), 1);
    EXPECT_EQ(fakeHwsdkCall(4).text1, "<null>");
    EXPECT_EQ(fakeHwsdkCall(4).text2, "<null>");
}

TEST(GlyphorStatus, CopiesAndAssignedObjectsCallTheOneEngine)
{
    fakeHwsdkReset();
    OCRRcg first;
    OCRRcg copy(first);
    OCRRcg assigned;
    assigned = copy;
    EXPECT_EQ(first.InitRecognize(kDataPath), 1);
    EXPECT_EQ(copy.Recognize(kImage, kOutput), 1);
    EXPECT_EQ(assigned.Recognize(kImage, kOutput), 1);
    fakeHwsdkSetStatus(11, 5);
    EXPECT_EQ(assigned.UnitRecognize(), -1);
    EXPECT_EQ(fakeHwsdkCall(2).count, 1);
    EXPECT_EQ(fakeHwsdkCall(4).count, 2);
    EXPECT_EQ(fakeHwsdkCall(11).count, 1);
}

}  // namespace
