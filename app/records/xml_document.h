// XmlDocument: the record list's XML, read with libxml2 into a tree that is searched by element
// name. The document comes from whatever server a link names, so it is read as hostile:
//  - nothing is fetched: no network access, no external DTD or entity, no XInclude;
//  - a document with a document type declaration is refused before its declarations are read,
//    so no entity of it can be declared, let alone expanded;
//  - a file over net::kRecordListLimit is refused unread;
//  - "GB2312" (and its relatives) are decoded as GB18030, which holds all of GBK: the service
//    declares GB2312 but writes GBK;
//  - parse errors go to the debug trace, never to the terminal.
//
// XmlElement is a view into the document: valid while the document lives and is not released.
// Texts come back as UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace folivo {

class XmlElement {
public:
    XmlElement() = default;
    explicit XmlElement(_xmlNode* node) : node_(node) {}
    explicit operator bool() const { return node_ != nullptr; }

    // The element children, in document order.
    std::vector<XmlElement> childElements() const;
    // The attribute's value; empty when it is missing.
    std::string attribute(const char* name) const;
    // The text content of the element and everything below it.
    std::string text() const;

private:
    _xmlNode* node_ = nullptr;
};

class XmlDocument {
public:
    // The root element of the document made when there is no file.
    static constexpr char kEmptyRoot[] = "xmlRoot";

    XmlDocument() = default;
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Loads the file at `path`; when it cannot be opened, an empty document of one element
    // "xmlRoot". False when the document is unusable (not well formed, refused, too large);
    // it then finds nothing.
    bool open(const std::string& path);
    // The same for bytes already in memory (the fuzz target's way in).
    bool openBytes(std::string_view bytes);
    // The first element of that name anywhere in the document, in document order.
    XmlElement findElement(std::string_view name) const;
    void release();

    bool usable() const { return doc_ != nullptr; }
    const std::string& path() const { return path_; }

private:
    _xmlDoc* doc_ = nullptr;
    std::string path_;
};

}  // namespace folivo
