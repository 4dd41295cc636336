/* hwsdk: the text-recognition engine behind Glyphor.
 *
 * The engine is known to its callers by four numbered functions. ELF has no ordinals, so each
 * number is carried by the symbol's name: hwsdk_ordinal_2 starts the engine, hwsdk_ordinal_3
 * chooses the output encoding and the language, hwsdk_ordinal_4 recognises one image file into a
 * text file, hwsdk_ordinal_11 ends the engine. Every function returns 0 on success and one of the
 * HWSDK_ status codes below on failure.
 *
 * There is one engine per process. Its state (data folder, language, encoding) is shared by every
 * caller, and the functions may be called from any thread: calls are serialised inside. */
#ifndef HWSDK_H
#define HWSDK_H

#if defined(HWSDK_BUILDING)
#define HWSDK_API __attribute__((visibility("default")))
#else
#define HWSDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Output text encodings (argument `code` of ordinal 3). */
typedef enum EXPORTCODE {
    EXPORT_GBK = 0, /* code page 936, the encoding of Chinese desktop text */
    EXPORT_UTF8 = 1
} EXPORTCODE;

/* Recognition languages (argument `language` of ordinal 3). */
typedef enum LANGUAGE {
    LANGUAGE_CHI_SIM = 0, /* Simplified Chinese; reads the Latin letters and digits of a Chinese
                              page as well */
    LANGUAGE_ENG = 1      /* English */
} LANGUAGE;

/* Engine modes (argument `engineMode` of ordinal 2). */
enum {
    HWSDK_MODE_LSTM = 1,   /* the neural-network recogniser: the one the installed data carries */
    HWSDK_MODE_DEFAULT = 3 /* whatever the language data offers */
};

/* Page layouts (argument `layout` of ordinal 4). 3 is the usual one for a scanned page; 4 to 13
 * force simpler layouts: 4 one column, 6 one block, 7 one line, 8 one word, 11 scattered text,
 * 13 one raw line. 12 (scattered text with orientation detection) is refused: it needs
 * orientation data the engine does not carry. */
enum { HWSDK_LAYOUT_AUTO = 3, HWSDK_LAYOUT_FIRST = 3, HWSDK_LAYOUT_NEEDS_ORIENTATION = 12, HWSDK_LAYOUT_LAST = 13 };

/* Status codes. */
enum {
    HWSDK_OK = 0,
    HWSDK_NOT_INITIALISED = 1,       /* ordinal 3, 4 or 11 before ordinal 2 (or after 11) */
    HWSDK_BAD_ARGUMENT = 2,          /* a null path, or a mode or layout number not listed above */
    HWSDK_NO_DATA_FOLDER = 3,        /* the data folder given to ordinal 2 is not a folder */
    HWSDK_UNKNOWN_ENCODING = 4,      /* an EXPORTCODE value not listed above */
    HWSDK_UNKNOWN_LANGUAGE = 5,      /* a LANGUAGE value not listed above */
    HWSDK_LANGUAGE_DATA_MISSING = 6, /* the language is known but its data is missing or damaged */
    HWSDK_UNREADABLE_IMAGE = 7,      /* the image is missing, unreadable or in no known format */
    HWSDK_UNWRITABLE_OUTPUT = 8,     /* the output file cannot be created, written or replaced */
    HWSDK_RECOGNITION_FAILED = 9     /* the recogniser itself failed (out of memory, ...) */
};

/* Ordinal 2: start the engine. `dataPath` names the folder holding the language data
 * ("<language>.traineddata" files); null or empty means the system's folder. The usual call is
 * (path, HWSDK_MODE_LSTM, 0); `reserved` must be 0. Starting a started engine restarts it with
 * the defaults: GBK output, Simplified Chinese. */
HWSDK_API int hwsdk_ordinal_2(const char* dataPath, int engineMode, int reserved);

/* Ordinal 3: choose the output encoding and the language. The language data is loaded here, so a
 * missing language is reported by this call; on failure the previous choice stays. */
HWSDK_API int hwsdk_ordinal_3(EXPORTCODE code, LANGUAGE language);

/* Ordinal 4: recognise the image file `imagePath` (PNG, JPEG, TIFF, BMP, PNM, GIF, WebP,
 * JPEG 2000)
 * and write its text to `outputPath` in the chosen encoding, lines ending in "\n". The output
 * appears whole or not at all: on failure nothing is left at `outputPath` and an existing file
 * there is untouched. The usual layout is HWSDK_LAYOUT_AUTO (3). */
HWSDK_API int hwsdk_ordinal_4(const char* imagePath, const char* outputPath, int layout);

/* Ordinal 11: end the engine and free its memory. */
HWSDK_API int hwsdk_ordinal_11(void);

#ifdef __cplusplus
}
#endif

#endif
