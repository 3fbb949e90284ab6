// Growable arrays: the driver's lists (examples, labels, squared norms,
// coefficients, index lists, stop values) are contiguous arrays that are
// resized, emptied and appended to. One alias serves them all, so every
// list has the same operations and releases its storage by itself.
#ifndef OSMIR_DRIVER_GROWABLE_H
#define OSMIR_DRIVER_GROWABLE_H

#include <vector>

template <class T>
using growable = std::vector<T>;

#endif
