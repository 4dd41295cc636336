#include "gbk.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

namespace folivo {
namespace {

// How one conversion treats input it cannot convert.
enum class Rule { Strict, QuestionPerByte, QuestionPerCharacter };

// One iconv descriptor. iconv_t keeps state and is not safe to share between threads; each
// conversion starts from the initial state.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv()
    {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // One call from the initial state: what it took and wrote, false when it stopped at input
    // it could not convert.
    bool step(const char* in, size_t inSize, size_t& taken, char* out, size_t outSize, size_t& written)
    {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in);
        size_t srcLeft = inSize;
        char* dst = out;
        size_t dstLeft = outSize;
        const bool whole = iconv(cd_, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1);
        taken = inSize - srcLeft;
        written = outSize - dstLeft;
        return whole;
    }

    // Converts all of `in`; nullopt only under Rule::Strict, at the first input that does not
    // convert (EILSEQ, or EINVAL for a sequence cut short at the end).
    std::optional<std::string> convert(std::string_view in, Rule rule)
    {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out;
        out.resize(in.size() * 2 + 16);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        size_t used = 0;
        while (srcLeft > 0) {
            char* dst = out.data() + used;
            size_t dstLeft = out.size() - used;
            const size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            used = out.size() - dstLeft;
            if (r != static_cast<size_t>(-1)) break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            if (rule == Rule::Strict) return std::nullopt;
            const size_t skip = rule == Rule::QuestionPerCharacter
                                    ? std::min(utf8SequenceLength(static_cast<unsigned char>(*src)), srcLeft)
                                    : 1;
            if (out.size() - used < 1) out.resize(out.size() * 2);
            out[used++] = '?';
            src += skip;
            srcLeft -= skip;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(used);
        return out;
    }

private:
    iconv_t cd_;
};

// The descriptors of this thread, opened on first use and kept for the thread's life: opening
// one costs more than converting a short text, and a catalog converts thousands of titles.
Iconv& toUtf8()
{
    thread_local Iconv cd("UTF-8", "GBK");
    return cd;
}

Iconv& toGbk()
{
    thread_local Iconv cd("GBK", "UTF-8");
    return cd;
}

char16_t littleEndianUnit(const char* two)
{
    return static_cast<char16_t>(static_cast<unsigned char>(two[0]) | static_cast<unsigned char>(two[1]) << 8);
}

// The one unit `bytes` convert to, or 0.
char16_t unitOf(Iconv& cd, const char* bytes, size_t size)
{
    char out[8];
    size_t taken = 0, written = 0;
    if (!cd.step(bytes, size, taken, out, sizeof out, written) || taken != size || written != 2) return 0;
    return littleEndianUnit(out);
}

std::unique_ptr<GbkCodes> readGbkCodes()
{
    Iconv cd("UTF-16LE", "GBK");
    if (!cd.ok()) throw std::runtime_error("iconv_open failed");
    auto codes = std::make_unique<GbkCodes>();
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        const char single = static_cast<char>(lead);
        codes->single[lead - 0x80] = unitOf(cd, &single, 1);
        // A lead and every byte after it in one row, converted in as few calls as the row's gaps
        // allow: a pair that converts writes one unit, and a call stops at a pair that does not.
        char row[512];
        for (int trail = 0; trail < 256; ++trail) {
            row[2 * trail] = static_cast<char>(lead);
            row[2 * trail + 1] = static_cast<char>(trail);
        }
        char16_t* units = codes->pair[lead - 0x80];
        int at = 0;
        while (at < 256) {
            char out[512];
            size_t taken = 0, written = 0;
            const bool whole = cd.step(row + 2 * at, 512 - 2 * at, taken, out, sizeof out, written);
            if (taken % 2 != 0 || written != taken) {
                // Not pairs of one unit each (a lead that stands alone): pair by pair.
                for (; at < 256; ++at) units[at] = unitOf(cd, row + 2 * at, 2);
                break;
            }
            for (size_t k = 0; k < written; k += 2) units[at++] = littleEndianUnit(out + k);
            if (!whole) units[at++] = 0;
        }
    }
    return codes;
}

std::string lenient(Iconv& cd, std::string_view in, Rule rule, MissingConverter missing)
{
    if (!cd.ok()) {
        if (missing == MissingConverter::ReturnInput) return std::string(in);
        throw std::runtime_error("iconv_open failed");
    }
    return *cd.convert(in, rule);
}

}  // namespace

std::size_t utf8SequenceLength(unsigned char lead)
{
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

std::string gbkToUtf8(std::string_view gbk, MissingConverter missing)
{
    return lenient(toUtf8(), gbk, Rule::QuestionPerByte, missing);
}

std::string utf8ToGbk(std::string_view utf8, Unconvertible bad, MissingConverter missing)
{
    const Rule rule = bad == Unconvertible::QuestionPerCharacter ? Rule::QuestionPerCharacter : Rule::QuestionPerByte;
    return lenient(toGbk(), utf8, rule, missing);
}

const GbkCodes& gbkCodes()
{
    static const std::unique_ptr<GbkCodes> codes = readGbkCodes();
    return *codes;
}

std::optional<std::string> gbkToUtf8Strict(std::string_view gbk)
{
    Iconv& cd = toUtf8();
    if (!cd.ok()) return std::nullopt;
    return cd.convert(gbk, Rule::Strict);
}

}  // namespace folivo
