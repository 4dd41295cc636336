#include "gbk.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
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

std::optional<std::string> gbkToUtf8Strict(std::string_view gbk)
{
    Iconv& cd = toUtf8();
    if (!cd.ok()) return std::nullopt;
    return cd.convert(gbk, Rule::Strict);
}

}  // namespace folivo
