// A stand-in for the hwsdk engine that returns the statuses a test chooses and records how it was
// called, so Glyphor's forwarding and status mapping are checked without a recogniser.
#pragma once

#include <string>

struct FakeHwsdkCall {
    int count = 0;
    std::string text1, text2;  // string arguments as received ("<null>" for a null pointer)
    int int1 = 0, int2 = 0;    // integer (or enumeration) arguments as received
};

// Index by ordinal: 2, 3, 4, 11.
void fakeHwsdkReset();
void fakeHwsdkSetStatus(int ordinal, int status);
const FakeHwsdkCall& fakeHwsdkCall(int ordinal);
