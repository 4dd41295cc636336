// Pieces of hostile XML documents for the tests of the record-list reader.
#pragma once

#include <string>

namespace folivo::test {

// A document type declaring ten levels of entities, each made of ten references to the one
// before it: "&k;" written out would be 10^10 characters.
inline std::string nestedEntityDoctype(const std::string& root)
{
    std::string doctype = "<!DOCTYPE " + root + " [<!ENTITY a \"aaaaaaaaaa\">";
    char prev = 'a';
    for (char c = 'b'; c <= 'k'; ++c) {
        std::string refs;
        for (int i = 0; i < 10; ++i) refs += std::string("&") + prev + ";";
        doctype += std::string("<!ENTITY ") + c + " \"" + refs + "\">";
        prev = c;
    }
    return doctype + "]>";
}

}  // namespace folivo::test
