#pragma once
// Order statistics of per-frame timings.

#include <algorithm>
#include <cmath>
#include <vector>

// Value below which the share q of the samples lies (nearest rank); 0 when empty.
inline double percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(q * static_cast<double>(values.size()));
    const size_t index = static_cast<size_t>(std::max(1.0, rank)) - 1;
    return values[std::min(index, values.size() - 1)];
}

inline double median(const std::vector<double>& values) { return percentile(values, 0.5); }
