// The tables a document holds between marker comments, which a test
// compares with those the code makes from its declarations.
#ifndef TESTS_SIM_DOC_TABLES_H
#define TESTS_SIM_DOC_TABLES_H

#include <fstream>
#include <sstream>
#include <string>

// The text of the documentation between "<!-- MARKER -->" and "<!-- end of MARKER -->", or a line saying it
// has no such text.
inline std::string Between(const std::string &doc, const std::string &marker) {
    const std::string open = "<!-- " + marker + " -->\n", close = "<!-- end of " + marker + " -->";
    const size_t from = doc.find(open), to = doc.find(close);
    if (from == std::string::npos || to == std::string::npos || to < from) return "(no " + marker + " in the doc)";
    return doc.substr(from + open.size(), to - from - open.size());
}

// The whole text of a file of the source tree's, empty where there is none.
inline std::string SourceFile(const std::string &path) {
    std::ifstream in(std::string(LU_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

#endif
