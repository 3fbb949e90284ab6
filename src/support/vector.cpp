// Dense and sparse vectors. Every pair is its own allocation, owned by its
// vector; failures to allocate end through osmir_error.
#include "support/vector.h"

#include "support/messages.h"

#include <cstddef>
#include <cstdlib>

static const char* const malloc_failed = "Function malloc() has returned zero\n";

static void* allocate(size_t bytes) {
  void* block = std::malloc(bytes);
  if (!block) osmir_error(malloc_failed);
  return block;
}

// ---- dense ----------------------------------------------------------------

osmir_vector_s* osmir_vector_create(int size) {
  osmir_assert(size > 1, "vector", 71);
  osmir_vector_s* v = static_cast<osmir_vector_s*>(allocate(
      offsetof(osmir_vector_s, data) + sizeof(double) * static_cast<size_t>(size)));
  v->size = size;
  return v;
}

void osmir_vector_destroy(osmir_vector_s* v) { std::free(v); }

double osmir_vector_dot_product(const osmir_vector_s* a, const osmir_vector_s* b) {
  int n = a->size < b->size ? a->size : b->size;
  double sum = 0.0;
  for (int k = 0; k < n; k++) sum += a->data[k] * b->data[k];
  return sum;
}

// ---- sparse ---------------------------------------------------------------

static void reset_empty(osmir_sparsevector_s* v) {
  v->size = 0;
  v->npairs = 0;
  v->pairs = nullptr;
  v->last = &v->pairs;
}

static osmir_sparsevector_pair_s* new_pair(int index, double value,
                                           osmir_sparsevector_pair_s* next) {
  osmir_sparsevector_pair_s* p = static_cast<osmir_sparsevector_pair_s*>(
      allocate(sizeof(osmir_sparsevector_pair_s)));
  p->next = next;
  p->index = index;
  p->data = value;
  return p;
}

static void free_pairs(osmir_sparsevector_s* v) {
  osmir_sparsevector_pair_s* p = v->pairs;
  while (p) {
    osmir_sparsevector_pair_s* next = p->next;
    std::free(p);
    p = next;
  }
}

// Hooks (index, value) in at the end; index must exceed every stored one.
static void link_at_end(osmir_sparsevector_s* v, int index, double value) {
  osmir_sparsevector_pair_s* p = new_pair(index, value, nullptr);
  *v->last = p;
  v->last = &p->next;
  v->npairs++;
  v->size = index + 1;
}

static void append(osmir_sparsevector_s* v, int index, double value) {
  osmir_assert(index >= v->size, "vector", 153);
  link_at_end(v, index, value);
}

osmir_sparsevector_s* osmir_sparsevector_create() {
  osmir_sparsevector_s* v =
      static_cast<osmir_sparsevector_s*>(allocate(sizeof(osmir_sparsevector_s)));
  reset_empty(v);
  return v;
}

void osmir_sparsevector_clear(osmir_sparsevector_s* v) {
  free_pairs(v);
  reset_empty(v);
}

void osmir_sparsevector_destroy(osmir_sparsevector_s* v) {
  free_pairs(v);
  std::free(v);
}

double osmir_sparsevector_get(const osmir_sparsevector_s* v, int index) {
  osmir_assert(index >= 0, "vector", 140);
  const osmir_sparsevector_pair_s* p = v->pairs;
  while (p && p->index < index) p = p->next;
  return p && p->index == index ? p->data : 0.0;
}

void osmir_sparsevector_set(osmir_sparsevector_s* v, int index, double value) {
  if (index >= v->size) {
    link_at_end(v, index, value);
    return;
  }
  osmir_sparsevector_pair_s** link = &v->pairs;
  while (*link && (*link)->index < index) link = &(*link)->next;
  osmir_assert(*link != nullptr, "vector", 178);
  if ((*link)->index == index) {
    (*link)->data = value;
  } else {
    *link = new_pair(index, value, *link);
    v->npairs++;
  }
}

static void merge_into(osmir_sparsevector_s* r, const osmir_sparsevector_s* a,
                       double ca, const osmir_sparsevector_s* b, double cb) {
  const osmir_sparsevector_pair_s* pa = a->pairs;
  const osmir_sparsevector_pair_s* pb = b->pairs;
  while (pa && pb) {
    if (pa->index < pb->index) {
      append(r, pa->index, pa->data * ca);
      pa = pa->next;
    } else if (pb->index < pa->index) {
      append(r, pb->index, pb->data * cb);
      pb = pb->next;
    } else {
      append(r, pa->index, pa->data * ca + pb->data * cb);
      pa = pa->next;
      pb = pb->next;
    }
  }
  for (; pa; pa = pa->next) append(r, pa->index, pa->data * ca);
  for (; pb; pb = pb->next) append(r, pb->index, pb->data * cb);
}

osmir_sparsevector_s* osmir_sparsevector_combine(const osmir_sparsevector_s* a,
                                                 double ca,
                                                 const osmir_sparsevector_s* b,
                                                 double cb) {
  osmir_sparsevector_s* r = osmir_sparsevector_create();
  try {
    merge_into(r, a, ca, b, cb);
  } catch (...) {
    osmir_sparsevector_destroy(r);  // no half-built result survives an error
    throw;
  }
  return r;
}

double osmir_sparsevector_dot_product(const osmir_sparsevector_s* a,
                                      const osmir_sparsevector_s* b) {
  const osmir_sparsevector_pair_s* pa = a->pairs;
  const osmir_sparsevector_pair_s* pb = b->pairs;
  double sum = 0.0;
  while (pa && pb) {
    if (pa->index == pb->index) {
      sum += pa->data * pb->data;
      pa = pa->next;
      pb = pb->next;
    } else if (pa->index < pb->index) {
      pa = pa->next;
    } else {
      pb = pb->next;
    }
  }
  return sum;
}
