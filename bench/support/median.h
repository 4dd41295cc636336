// The median of a benchmark's rounds: one slow round (a page fault, another process) moves it
// less than it moves the mean.
#pragma once

#include <algorithm>
#include <vector>

namespace folivo::bench {

inline double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace folivo::bench
