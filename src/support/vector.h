// Dense and sparse vectors of doubles.
//
// A dense vector is one block: its size, then that many doubles. A sparse
// vector is a singly linked list of (index, value) pairs in strictly
// increasing index order; `size` is one more than the largest index stored
// (not the number of pairs), and `last` is the link where the next pair is
// appended, so building a vector in increasing index order costs constant
// time per element. An index without a pair reads as 0.0; a stored 0.0 is
// an ordinary pair. Indices are 0-based coordinates.
//
// The pairs of a vector live side by side in one block, `pool`, in the
// order they were added; pairs are never removed, so slots 0 .. npairs-1
// are the pairs. While `in_order` is set (a vector built by appending) the
// list runs through the block slot by slot, and the dot product reads it as
// an array; the links stay valid either way.
#ifndef OSMIR_SUPPORT_VECTOR_H
#define OSMIR_SUPPORT_VECTOR_H

struct osmir_vector_s {
  int size;       // number of elements
  double data[];  // the elements, in the same allocation
};

struct osmir_sparsevector_pair_s {
  osmir_sparsevector_pair_s* next;  // following pair, null at the end
  int index;                        // coordinate, 0 or more
  double data;                      // value at that coordinate
};

struct osmir_sparsevector_s {
  int size;                          // largest index + 1; 0 when empty
  int npairs;                        // number of pairs
  osmir_sparsevector_pair_s* pairs;  // first pair, null when empty
  osmir_sparsevector_pair_s** last;  // link that ends the list
  osmir_sparsevector_pair_s* pool;   // block holding every pair; null if none
  int capacity;                      // slots of pool
  int in_order;                      // nonzero: pairs == pool, list in slot order
};

osmir_vector_s* osmir_vector_create(int size);
void osmir_vector_destroy(osmir_vector_s* v);
double osmir_vector_dot_product(const osmir_vector_s* a, const osmir_vector_s* b);
// |a - b|^2 over the elements both vectors have, in index order.
double osmir_vector_squared_distance(const osmir_vector_s* a,
                                     const osmir_vector_s* b);

osmir_sparsevector_s* osmir_sparsevector_create();
// An empty vector with room for `slots` pairs in the same block as the
// vector itself: a row whose pairs are known in advance costs one
// allocation and no unused slots. It grows, clears and is destroyed as any.
osmir_sparsevector_s* osmir_sparsevector_create_reserved(int slots);
void osmir_sparsevector_clear(osmir_sparsevector_s* v);
void osmir_sparsevector_destroy(osmir_sparsevector_s* v);
double osmir_sparsevector_get(const osmir_sparsevector_s* v, int index);
void osmir_sparsevector_set(osmir_sparsevector_s* v, int index, double value);
// ca * a + cb * b as a new vector owned by the caller; it has one pair for
// every index present in a or b, also where the sum is 0.0.
osmir_sparsevector_s* osmir_sparsevector_combine(const osmir_sparsevector_s* a,
                                                 double ca,
                                                 const osmir_sparsevector_s* b,
                                                 double cb);
double osmir_sparsevector_dot_product(const osmir_sparsevector_s* a,
                                      const osmir_sparsevector_s* b);
// |a - b|^2 summed over the indices of either vector in increasing order, a
// missing entry reading as 0.
double osmir_sparsevector_squared_distance(const osmir_sparsevector_s* a,
                                           const osmir_sparsevector_s* b);

#endif
