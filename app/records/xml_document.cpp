#include "app/records/xml_document.h"

#include "app/core/unique_fd.h"
#include "net/debug_trace.h"
#include "net/protocol.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace folivo {
namespace {

struct ParserContextDeleter {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct XmlCharDeleter {
    void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlText = std::unique_ptr<xmlChar, XmlCharDeleter>;

std::string textOf(xmlChar* p)
{
    XmlText owned(p);
    return owned ? std::string(reinterpret_cast<const char*>(owned.get())) : std::string();
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The encoding named in the XML declaration, or empty.
std::string declaredEncoding(std::string_view bytes)
{
    if (bytes.substr(0, 5) != "<?xml") return {};
    const size_t end = bytes.find("?>");
    if (end == std::string_view::npos) return {};
    const std::string_view decl = bytes.substr(0, end);
    const size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return {};
    size_t i = decl.find_first_of("\"'", at);
    if (i == std::string_view::npos) return {};
    const char quote = decl[i++];
    const size_t close = decl.find(quote, i);
    if (close == std::string_view::npos) return {};
    return std::string(decl.substr(i, close - i));
}

// The decoder for a declared encoding: the Chinese ones that GBK extends are all read as
// GB18030, which holds every GBK character (libxml2 would read a declared "GB2312" strictly and
// fail on the first GBK-only character). Others are left to libxml2; null for those.
const char* decoderFor(const std::string& declared)
{
    for (const char* name : {"GB2312", "GBK", "CP936", "GB_2312-80", "EUC-CN", "X-GBK", "GB18030", "CSGB2312"})
        if (equalsIgnoringCase(declared, name)) return "GB18030";
    return nullptr;
}

// A document type declaration stops the parse before any of its declarations is read.
void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    ctxt->_private = ctxt;  // marks the refusal for the caller
    xmlStopParser(ctxt);
}

xmlDoc* parse(std::string_view bytes, const std::string& name)
{
    if (bytes.size() > net::kRecordListLimit) {
        net::DebugTrace("XML: %s refused, %zu bytes", name.c_str(), bytes.size());
        return nullptr;
    }
    xmlInitParser();
    std::unique_ptr<xmlParserCtxt, ParserContextDeleter> ctxt(xmlNewParserCtxt());
    if (!ctxt) return nullptr;
    ctxt->_private = nullptr;
    ctxt->sax->internalSubset = refuseDoctype;
    // No network, no substitution of entities, no DTD loading or attribute defaults from one,
    // no XInclude, nothing printed; the parser's own limits on depth and size stay on.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    const std::string declared = declaredEncoding(bytes);
    xmlDoc* doc = xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr,
                                    decoderFor(declared), options);
    const bool refused = ctxt->_private != nullptr;
    if (refused || !doc || !ctxt->wellFormed) {
        if (refused)
            net::DebugTrace("XML: %s refused, it declares a document type", name.c_str());
        else if (const xmlError* e = xmlCtxtGetLastError(ctxt.get()); e && e->message)
            net::DebugTrace("XML: %s line %d: %s", name.c_str(), e->line, e->message);
        else
            net::DebugTrace("XML: %s is not well formed", name.c_str());
        if (doc) xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

// The whole file, or nullopt-like false when it cannot be read or is over the bound.
enum class ReadResult { Ok, Missing, Refused };
ReadResult readBounded(const std::string& path, std::string& out)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return ReadResult::Missing;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadResult::Missing;
    if (static_cast<std::uint64_t>(st.st_size) > net::kRecordListLimit) {
        net::DebugTrace("XML: %s refused, %lld bytes", path.c_str(), static_cast<long long>(st.st_size));
        return ReadResult::Refused;
    }
    out.clear();
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadResult::Missing;
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
        // The file may still grow while it is read.
        if (out.size() > net::kRecordListLimit) return ReadResult::Refused;
    }
    return ReadResult::Ok;
}

xmlNode* findFirst(xmlNode* node, std::string_view name)
{
    // Iterative walk in document order: a deep document cannot exhaust the stack.
    while (node) {
        if (node->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(node->name)) return node;
        if (node->children && node->type == XML_ELEMENT_NODE) {
            node = node->children;
            continue;
        }
        while (node && !node->next)
            node = node->parent && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
        if (node) node = node->next;
    }
    return nullptr;
}

}  // namespace

std::vector<XmlElement> XmlElement::childElements() const
{
    std::vector<XmlElement> out;
    if (!node_) return out;
    for (xmlNode* c = node_->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) out.emplace_back(c);
    return out;
}

std::string XmlElement::attribute(const char* name) const
{
    if (!node_) return {};
    return textOf(xmlGetProp(node_, reinterpret_cast<const xmlChar*>(name)));
}

std::string XmlElement::text() const
{
    if (!node_) return {};
    return textOf(xmlNodeGetContent(node_));
}

XmlDocument::~XmlDocument()
{
    release();
}

bool XmlDocument::open(const std::string& path)
{
    release();
    path_ = path;
    std::string bytes;
    switch (readBounded(path, bytes)) {
    case ReadResult::Ok: doc_ = parse(bytes, path); break;
    case ReadResult::Missing: doc_ = parse(std::string("<?xml version=\"1.0\"?><") + kEmptyRoot + "/>", path); break;
    case ReadResult::Refused: break;
    }
    return usable();
}

bool XmlDocument::openBytes(std::string_view bytes)
{
    release();
    path_.clear();
    doc_ = parse(bytes, "(memory)");
    return usable();
}

XmlElement XmlDocument::findElement(std::string_view name) const
{
    if (!doc_) return XmlElement();
    return XmlElement(findFirst(xmlDocGetRootElement(doc_), name));
}

void XmlDocument::release()
{
    if (doc_) xmlFreeDoc(doc_);
    doc_ = nullptr;
}

}  // namespace folivo
