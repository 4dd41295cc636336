// folivo-book download: a book's pages from its server into a book file, through the program's
// own download engine, without a display.
#pragma once

#include <string>
#include <vector>

// `args` are the words after "download". Returns the exit status: 0 only when every page asked
// for is stored.
int cmdDownload(const std::vector<std::string>& args);
