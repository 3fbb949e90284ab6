// Dense and sparse vectors. The pairs of a sparse vector live in one block
// owned by the vector, which grows by half its size; failures to allocate end
// through osmir_error and leave the vector as it was.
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

double osmir_vector_squared_distance(const osmir_vector_s* a,
                                     const osmir_vector_s* b) {
  int n = a->size < b->size ? a->size : b->size;
  double sum = 0.0;
  for (int k = 0; k < n; k++) {
    double difference = a->data[k] - b->data[k];
    sum += difference * difference;
  }
  return sum;
}

// ---- sparse ---------------------------------------------------------------

// The pool a vector made by osmir_sparsevector_create_reserved holds in its
// own block, right after the header; only another pool is freed on its own.
static osmir_sparsevector_pair_s* inline_pool(osmir_sparsevector_s* v) {
  return reinterpret_cast<osmir_sparsevector_pair_s*>(v + 1);
}

static void free_pool(osmir_sparsevector_s* v) {
  if (v->pool != inline_pool(v)) std::free(v->pool);
}

static void reset_empty(osmir_sparsevector_s* v) {
  v->size = 0;
  v->npairs = 0;
  v->pairs = nullptr;
  v->last = &v->pairs;
  v->pool = nullptr;
  v->capacity = 0;
  v->in_order = 1;
}

// Moves the pairs into a block half as large again (at least 4 slots),
// keeping their slots, and relinks the list, its head and `last` into it.
static void grow_pool(osmir_sparsevector_s* v) {
  int slots = v->capacity >= 4 ? v->capacity + v->capacity / 2 : 4;
  osmir_sparsevector_pair_s* old = v->pool;
  osmir_sparsevector_pair_s* pool = static_cast<osmir_sparsevector_pair_s*>(
      allocate(sizeof(osmir_sparsevector_pair_s) * static_cast<size_t>(slots)));
  for (int k = 0; k < v->npairs; k++) {
    pool[k].index = old[k].index;
    pool[k].data = old[k].data;
    pool[k].next = old[k].next ? pool + (old[k].next - old) : nullptr;
  }
  if (v->pairs) {
    v->pairs = pool + (v->pairs - old);
    // last is the next field of the list's final pair
    char* end = reinterpret_cast<char*>(v->last);
    v->last = reinterpret_cast<osmir_sparsevector_pair_s**>(
        reinterpret_cast<char*>(pool) + (end - reinterpret_cast<char*>(old)));
  }
  free_pool(v);
  v->pool = pool;
  v->capacity = slots;
}

// A new pair in the next free slot of the pool; npairs counts it.
static osmir_sparsevector_pair_s* new_pair(osmir_sparsevector_s* v, int index,
                                           double value,
                                           osmir_sparsevector_pair_s* next) {
  if (v->npairs == v->capacity) grow_pool(v);
  osmir_sparsevector_pair_s* p = v->pool + v->npairs;
  p->next = next;
  p->index = index;
  p->data = value;
  v->npairs++;
  return p;
}

// Hooks (index, value) in at the end; index must exceed every stored one.
// Appending keeps the list in slot order.
static void link_at_end(osmir_sparsevector_s* v, int index, double value) {
  osmir_sparsevector_pair_s* p = new_pair(v, index, value, nullptr);
  *v->last = p;
  v->last = &p->next;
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

osmir_sparsevector_s* osmir_sparsevector_create_reserved(int slots) {
  if (slots <= 0) return osmir_sparsevector_create();
  static_assert(sizeof(osmir_sparsevector_s) % alignof(osmir_sparsevector_pair_s) == 0,
                "the pairs follow the header aligned");
  osmir_sparsevector_s* v = static_cast<osmir_sparsevector_s*>(
      allocate(sizeof(osmir_sparsevector_s) +
               sizeof(osmir_sparsevector_pair_s) * static_cast<size_t>(slots)));
  reset_empty(v);
  v->pool = inline_pool(v);
  v->capacity = slots;
  return v;
}

void osmir_sparsevector_clear(osmir_sparsevector_s* v) {
  free_pool(v);
  reset_empty(v);
}

void osmir_sparsevector_destroy(osmir_sparsevector_s* v) {
  free_pool(v);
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
    // The new pair sits in the last slot but not at the end of the list.
    // new_pair may move the pool, so the link is found again by position.
    int before = 0;
    for (osmir_sparsevector_pair_s* p = v->pairs; p != *link; p = p->next)
      before++;
    osmir_sparsevector_pair_s* p = new_pair(v, index, value, nullptr);
    link = &v->pairs;
    for (int k = 0; k < before; k++) link = &(*link)->next;
    p->next = *link;
    *link = p;
    v->in_order = 0;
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

// Sums a[k] * b[k] over the common indices in increasing index order; the
// array walks and the list walk visit the same pairs in the same order.
// Two vectors in slot order whose indices are 0 .. n-1 (npairs == size)
// share every index, so their pairs are multiplied slot by slot.
double osmir_sparsevector_dot_product(const osmir_sparsevector_s* a,
                                      const osmir_sparsevector_s* b) {
  double sum = 0.0;
  if (a->in_order && b->in_order) {
    const osmir_sparsevector_pair_s* pa = a->pairs;
    const osmir_sparsevector_pair_s* pb = b->pairs;
    if (a->npairs == a->size && b->npairs == b->size && a->npairs == b->npairs) {
      const int n = a->npairs;
      for (int k = 0; k < n; k++) sum += pa[k].data * pb[k].data;
      return sum;
    }
    const int na = a->npairs;
    const int nb = b->npairs;
    int i = 0, j = 0;
    while (i < na && j < nb) {
      int ia = pa[i].index;
      int ib = pb[j].index;
      if (ia == ib) {
        sum += pa[i].data * pb[j].data;
        i++;
        j++;
      } else if (ia < ib) {
        i++;
      } else {
        j++;
      }
    }
    return sum;
  }
  const osmir_sparsevector_pair_s* pa = a->pairs;
  const osmir_sparsevector_pair_s* pb = b->pairs;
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

double osmir_sparsevector_squared_distance(const osmir_sparsevector_s* a,
                                           const osmir_sparsevector_s* b) {
  double sum = 0.0;
  const osmir_sparsevector_pair_s* p = a->pairs;
  const osmir_sparsevector_pair_s* q = b->pairs;
  while (p || q) {
    double difference;
    if (!q || (p && p->index < q->index)) {
      difference = p->data;
      p = p->next;
    } else if (!p || q->index < p->index) {
      difference = -q->data;
      q = q->next;
    } else {
      difference = p->data - q->data;
      p = p->next;
      q = q->next;
    }
    sum += difference * difference;
  }
  return sum;
}
