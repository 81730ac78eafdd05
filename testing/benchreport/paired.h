#pragma once
// Paired rounds: each round times our side and the baseline back to back,
// and the figure is the median of the rounds' own ratios. A machine whose
// speed changes between rounds (host steal, a neighbour's load) then moves
// both members of a round alike; the best of each side alone was one lucky
// round, of either side, and swung a figure by a tenth between runs.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace benchreport {

class PairedRounds {
 public:
  // Times of one round (per operation or per pass; the same unit both).
  void Add(double ours, double baseline) {
    if (ours > 0 && baseline > 0) rounds_.push_back({ours, baseline});
  }

  std::size_t size() const { return rounds_.size(); }

  // The median over the rounds of baseline / ours; 0 without rounds.
  double Speed() const {
    return Median([](const Round& r) { return r.baseline / r.ours; });
  }
  // Each side's median time, for the figures beside the ratio.
  double Ours() const {
    return Median([](const Round& r) { return r.ours; });
  }
  double Baseline() const {
    return Median([](const Round& r) { return r.baseline; });
  }

 private:
  struct Round {
    double ours, baseline;
  };
  template <class F>
  double Median(F of) const {
    if (rounds_.empty()) return 0;
    std::vector<double> v;
    v.reserve(rounds_.size());
    for (const Round& r : rounds_) v.push_back(of(r));
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::vector<Round> rounds_;
};

}  // namespace benchreport
