// Glyphor: one class in front of the hwsdk text-recognition engine.
//
// OCRRcg holds nothing; the engine holds everything (data folder, language, encoding), once per
// process. So any number of OCRRcg objects, copies or not, drive the same engine, and ending it
// through one ends it for all. Each method returns 1 when the engine reports success and -1
// otherwise; the engine's own status code is not passed on.
//
// Usage:
//     OCRRcg ocr;
//     ocr.InitRecognize(path);                  // folder of language data; "" for the system's
//     ocr.SetAttRecognize(EXPORT_UTF8, LANGUAGE_CHI_SIM);
//     ocr.Recognize(image, output);             // once per image file
//     ocr.UnitRecognize();
#pragma once

#include "hwsdk.h"

#if defined(GLYPHOR_BUILDING)
#define GLYPHOR_API __attribute__((visibility("default")))
#else
#define GLYPHOR_API
#endif

class GLYPHOR_API OCRRcg {
public:
    OCRRcg();
    OCRRcg(const OCRRcg& other);
    virtual ~OCRRcg();
    OCRRcg& operator=(const OCRRcg& other);

    // Starts the engine on the language data in folder `path` (empty or null: the system's).
    int InitRecognize(char* path);
    // Chooses the output encoding and the recognition language; loads that language's data.
    int SetAttRecognize(EXPORTCODE code, LANGUAGE language);
    // Recognises the image file `image` and writes its text to the file `output`. On failure no
    // output file is left behind.
    int Recognize(char* image, char* output);
    // Ends the engine.
    int UnitRecognize();
};
