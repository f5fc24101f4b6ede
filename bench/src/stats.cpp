/*
 * Reduces two series of measurements to their medians and the spread of their pairwise ratios.
 * interleave collects the series and passes them to summarise, which leaves it to median to reject
 * empty input.
 */
#include "stats.hpp"

#include <algorithm>
#include <stdexcept>

namespace bench {

double median(std::vector<double> values) {
    if (values.empty()) {
        throw std::invalid_argument("median of nothing");
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1) {
        return *middle;
    }
    // nth_element leaves nothing larger before the middle, so the lower neighbour is that part's
    // maximum: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5.
    const double upper = *middle;
    const double lower = *std::max_element(values.begin(), middle);
    return (lower + upper) / 2;
}

PairStats summarise(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    // Pairs by index; a longer series' surplus adds no ratio but still counts in its own median.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        ratios.push_back(a[i] / b[i]);
    }
    const double middle = median(ratios); // throws when there are none
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    return {middle, *low, *high, median(a), median(b)};
}

PairStats interleave(int pairs, int warmup, const std::function<double()>& a,
                     const std::function<double()>& b) {
    for (int i = 0; i < warmup; ++i) {
        a();
        b();
    }
    std::vector<double> as;
    std::vector<double> bs;
    for (int i = 0; i < pairs; ++i) {
        as.push_back(a());
        bs.push_back(b());
    }
    return summarise(as, bs);
}

} // namespace bench
