// Interleaved pair measurements and their medians.
#pragma once

#include <functional>
#include <vector>

namespace bench {

double median(std::vector<double> values);

struct PairStats {
    double ratio = 0; // median of the pair ratios a/b
    double low = 0;   // the smallest and the largest of those ratios: their spread
    double high = 0;
    double a = 0; // median of a
    double b = 0; // median of b
};

// Measures a then b, `pairs` times in a row (a b a b ...), after `warmup` unrecorded pairs.
// Each function returns one measurement.
PairStats interleave(int pairs, int warmup, const std::function<double()>& a,
                     const std::function<double()>& b);

// Summarises recorded measurements of two interleaved series (equal lengths).
PairStats summarise(const std::vector<double>& a, const std::vector<double>& b);

} // namespace bench
