#include "text_output.h"

#include "app/core/gbk.h"
#include "app/core/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace hwsdk {

namespace {

// Decodes one code point at `pos` (advancing it); U+FFFD for a bad sequence.
char32_t decodeOne(std::string_view s, size_t& pos)
{
    unsigned char lead = static_cast<unsigned char>(s[pos]);
    size_t len = folivo::utf8SequenceLength(lead);
    if (lead < 0x80 || len == 1 || pos + len > s.size()) {
        ++pos;
        return lead < 0x80 ? lead : 0xFFFD;
    }
    char32_t cp = lead & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(s[pos + i]);
        if ((c & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    pos += len;
    return cp;
}

bool isCjk(char32_t c)
{
    return (c >= 0x2E80 && c <= 0x2FDF)     // radicals
           || (c >= 0x3000 && c <= 0x303F)  // CJK punctuation
           || (c >= 0x3400 && c <= 0x4DBF)  // extension A
           || (c >= 0x4E00 && c <= 0x9FFF)  // unified ideographs
           || (c >= 0xF900 && c <= 0xFAFF)  // compatibility ideographs
           || (c >= 0xFE30 && c <= 0xFE4F)  // compatibility forms
           || (c >= 0xFF00 && c <= 0xFFEF)  // full-width forms and punctuation
           || (c >= 0x20000 && c <= 0x2FA1F);
}

}  // namespace

std::string utf8ToGbk(std::string_view utf8)
{
    // glibc always has GBK; without it the text goes out as it is rather than not at all.
    return folivo::utf8ToGbk(utf8, folivo::Unconvertible::QuestionPerCharacter, folivo::MissingConverter::ReturnInput);
}

std::string joinCjkRuns(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    char32_t before = 0;  // last code point written, 0 at the start
    size_t pos = 0;
    while (pos < utf8.size()) {
        if (utf8[pos] == ' ' && isCjk(before)) {
            size_t end = pos;
            while (end < utf8.size() && utf8[end] == ' ') ++end;
            if (end < utf8.size()) {
                size_t probe = end;
                if (isCjk(decodeOne(utf8, probe))) {
                    pos = end;  // drop the run of spaces between two CJK characters
                    continue;
                }
            }
            out.append(utf8.substr(pos, end - pos));
            before = ' ';
            pos = end;
            continue;
        }
        size_t start = pos;
        before = decodeOne(utf8, pos);
        out.append(utf8.substr(start, pos - start));
    }
    return out;
}

PendingFile::PendingFile(std::string target) : target_(std::move(target))
{
    if (target_.empty() || target_.back() == '/') return;
    struct stat st;
    if (stat(target_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || access(target_.c_str(), W_OK) != 0) return;
    }
    // A short hidden name in the target's folder: a name derived from the target's could pass
    // the file system's length limit when the target's own does not. open(O_EXCL) rather than
    // mkstemp: the file gets the usual mode under the caller's umask, as if made directly.
    size_t slash = target_.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    std::random_device seed;
    std::mt19937 rng(seed());
    for (int attempt = 0; attempt < 16; ++attempt) {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, ".hwsdk-%08x.part", static_cast<unsigned>(rng()));
        std::string name = folder + leaf;
        folivo::UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd) {
            fd_ = std::move(fd);
            temp_ = std::move(name);
            return;
        }
        if (errno != EEXIST) return;
    }
}

PendingFile::~PendingFile()
{
    discard();
}

void PendingFile::discard()
{
    if (fd_) {
        fd_.reset();
        unlink(temp_.c_str());
    }
}

bool PendingFile::commit(std::string_view bytes)
{
    if (!fd_) return false;
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = write(fd_.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            discard();
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    bool synced = fsync(fd_.get()) == 0;
    bool closed = fd_.close();
    if (!synced || !closed) {
        unlink(temp_.c_str());
        return false;
    }
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
        unlink(temp_.c_str());
        return false;
    }
    return true;
}

}  // namespace hwsdk
