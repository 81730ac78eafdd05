#pragma once
// Paired rounds: each round times our side and the baseline back to back,
// and the figure is the median of the pairs' own ratios. A machine whose
// speed changes between rounds (host steal, a neighbour's load) then moves
// both members of a pair alike; the best of each side alone was one lucky
// round, of either side, and swung a figure by a tenth between runs.
//
// Where the side going first alternates from round to round, two rounds in
// a row make one pair (`rounds_per_pair` 2): going first or second can cost
// a tenth, and the ratios of single rounds then fall into two heaps, one
// per order, whose median is the edge of the larger heap.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace benchreport {

// The median of `v`; 0 when empty.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class PairedRounds {
 public:
  explicit PairedRounds(int rounds_per_pair = 1) : per_pair_(std::max(rounds_per_pair, 1)) {}

  // Times of one round (per operation or per pass; the same unit both). A
  // pair left incomplete at the end does not count.
  void Add(double ours, double baseline) {
    if (!(ours > 0 && baseline > 0)) return;
    ours_ += ours;
    baseline_ += baseline;
    if (++pending_ < per_pair_) return;
    pairs_.push_back({ours_ / per_pair_, baseline_ / per_pair_});
    ours_ = baseline_ = 0;
    pending_ = 0;
  }

  // The i-th time of `ours` against the i-th of `baseline`, which ran in
  // the same round; the longer series' extra times do not count.
  void AddSeries(const std::vector<double>& ours, const std::vector<double>& baseline) {
    for (std::size_t i = 0; i < ours.size() && i < baseline.size(); ++i) Add(ours[i], baseline[i]);
  }

  // Complete pairs.
  std::size_t size() const { return pairs_.size(); }

  // The median over the pairs of baseline / ours; 0 without pairs.
  double Speed() const {
    return Median([](const Pair& p) { return p.baseline / p.ours; });
  }
  // Each side's median time a round, for the figures beside the ratio.
  double Ours() const {
    return Median([](const Pair& p) { return p.ours; });
  }
  double Baseline() const {
    return Median([](const Pair& p) { return p.baseline; });
  }

 private:
  struct Pair {
    double ours, baseline;  // mean time a round
  };
  template <class F>
  double Median(F of) const {
    std::vector<double> v;
    v.reserve(pairs_.size());
    for (const Pair& p : pairs_) v.push_back(of(p));
    return benchreport::Median(std::move(v));
  }
  int per_pair_;
  std::vector<Pair> pairs_;
  double ours_ = 0, baseline_ = 0;  // the pair being filled
  int pending_ = 0;
};

}  // namespace benchreport
