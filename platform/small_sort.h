#pragma once
// A stable sort that allocates nothing for the short ranges the hot paths sort (an object's
// members, a record's headers), and falls back to std::stable_sort for long ones.

#include <algorithm>
#include <iterator>

template <typename It, typename Less>
void stableSortSmall(It first, It last, Less less) {
  if (last - first < 2) return;
  if (last - first > 32) {
    std::stable_sort(first, last, less);
    return;
  }
  for (It i = std::next(first); i != last; ++i) {  // insertion sort: stable, in place
    auto item = std::move(*i);
    It j = i;
    for (; j != first && less(item, *std::prev(j)); --j) *j = std::move(*std::prev(j));
    *j = std::move(item);
  }
}
