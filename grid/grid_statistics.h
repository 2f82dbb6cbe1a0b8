#ifndef VARNIMOC_GRID_GRID_STATISTICS_H_
#define VARNIMOC_GRID_GRID_STATISTICS_H_

// The six summary statistics of a grid in 64-bit precision, in the order in
// which the grid header stores them and the report prints them.
struct grid_statistics {
  double nvalid = 0.0;   // number of cells that are not no-data
  double minimum = 0.0;  // smallest valid value
  double maximum = 0.0;  // largest valid value
  double sum = 0.0;      // sum of the valid values
  double average = 0.0;  // sum / nvalid
  double stddev = 0.0;   // sample standard deviation (divisor nvalid - 1)
};

#endif  // VARNIMOC_GRID_GRID_STATISTICS_H_
