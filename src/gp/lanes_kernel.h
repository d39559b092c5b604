// The kernels of the fits of a group of designs side by side (gp/lanes.h),
// included after algebra_kernel.h by one translation unit per instruction
// set, in that copy's namespace: its V (kLanes doubles), load(), store() and
// exp_in_place(). A group is corvane::kFitLanes designs, kParts vectors of
// kLanes: entry e of lane l at [e * kFitLanes + l]. Every operation below
// acts on all lanes alike, so that each lane sees the one-design routine's
// scalar operations in the same order.

#ifndef CORVANE_FPSTRICT_H
#error "fpstrict.h must be the first include of a file that includes this one"
#endif

namespace {

// This copy's own log, compiled for its vectors.
#include "exp/log_lanes.h"

constexpr int kG = corvane::kFitLanes;
constexpr int kParts = kG / kLanes;
static_assert(kParts * kLanes == kG, "a group is a whole number of vectors");
// Outputs formed together in the dot-product kernels: kLanes columns of
// kParts vectors each, eight independent sums on every instruction set.
constexpr int kBlock = kLanes;

inline const double* at(const double* a, std::ptrdiff_t e) { return a + e * kG; }
inline double* at(double* a, std::ptrdiff_t e) { return a + e * kG; }

// acc[c] = acc[c] - (or, with Add, + ) a_t b_c,t for t < len, each product
// rounded on its own and taken in increasing t: a and b[c] are arrays of
// entries (stride kG), a_t = a[t kG + lane].
template <int C, bool Add>
inline void dot_block(V (&acc)[C][kParts], const double* a, const double* const* b, int len) {
  for (int t = 0; t < len; ++t) {
    const double* at_a = a + static_cast<std::ptrdiff_t>(t) * kG;
    CORVANE_UNROLL
    for (int q = 0; q < kParts; ++q) {
      const V x = load(at_a + q * kLanes);
      CORVANE_UNROLL
      for (int c = 0; c < C; ++c) {
        V p = x * load(b[c] + static_cast<std::ptrdiff_t>(t) * kG + q * kLanes);
        CORVANE_KEEP(p);
        if (Add)
          acc[c][q] = acc[c][q] + p;
        else
          acc[c][q] = acc[c][q] - p;
      }
    }
  }
}

// Rows formed together in the dot-product kernels where a whole group is
// one vector (AVX-512): two rows share every load of the block's columns,
// 2 kBlock sums in registers. With narrower vectors a row's kBlock kParts
// sums already fill the registers.
constexpr int kPair = kParts == 1 ? 2 : 1;

// Keeps a loaded vector in a register for its uses: without it the
// compiler takes each use's operand from memory again, as many loads as
// products. The value is untouched.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define CORVANE_IN_REGISTER(v) __asm__("" : "+v"(v))
#else
#define CORVANE_IN_REGISTER(v) ((void)0)
#endif

// As dot_block, for two outputs' rows at once: acc0[c] with a0, acc1[c]
// with a1, both against the same b[c], each sum's terms in increasing t
// (from t = first).
template <int C, bool Add>
inline void dot_block2(V (&acc0)[C][kParts], V (&acc1)[C][kParts], const double* a0,
                       const double* a1, const double* const* b, int len, int first = 0) {
  for (int t = first; t < len; ++t) {
    const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(t) * kG;
    CORVANE_UNROLL
    for (int q = 0; q < kParts; ++q) {
      const V x0 = load(a0 + o + q * kLanes);
      const V x1 = load(a1 + o + q * kLanes);
      CORVANE_UNROLL
      for (int c = 0; c < C; ++c) {
        V y = load(b[c] + o + q * kLanes);
        CORVANE_IN_REGISTER(y);
        V p0 = x0 * y;
        CORVANE_KEEP(p0);
        V p1 = x1 * y;
        CORVANE_KEEP(p1);
        if (Add) {
          acc0[c][q] = acc0[c][q] + p0;
          acc1[c][q] = acc1[c][q] + p1;
        } else {
          acc0[c][q] = acc0[c][q] - p0;
          acc1[c][q] = acc1[c][q] - p1;
        }
      }
    }
  }
}

// The quotients of a pair of rows r and r + 1 from their sums: for each of
// the C columns c (entries out + c n and out + c n + 1), e0 = acc0 / a0[r],
// then (acc1 - a1[r] e0) / a1[r + 1].
template <int C>
inline void pair_quotients(V (&acc0)[C][kParts], V (&acc1)[C][kParts], const double* a0,
                           const double* a1, int r, double* out, int n) {
  for (int q = 0; q < kParts; ++q) {
    const V piv0 = load(at(a0, r) + q * kLanes);
    const V x = load(at(a1, r) + q * kLanes);
    const V piv1 = load(at(a1, r + 1) + q * kLanes);
    CORVANE_UNROLL
    for (int c = 0; c < C; ++c) {
      const V e0 = acc0[c][q] / piv0;
      store(at(out, static_cast<std::ptrdiff_t>(c) * n) + q * kLanes, e0);
      V p = x * e0;
      CORVANE_KEEP(p);
      const V s1 = acc1[c][q] - p;
      store(at(out, 1 + static_cast<std::ptrdiff_t>(c) * n) + q * kLanes, s1 / piv1);
    }
  }
}

// Rows r and r + 1 of the factor (both < j0) for the kBlock columns j0 ..:
// factor_row's sums, the terms t < r of both rows taken together, then row
// r's quotients, then row r + 1's term t = r and its quotients.
inline void factor_row_pair(const double* K, int n, double* R, int r, int j0) {
  constexpr int C = kBlock;
  alignas(64) V acc0[C][kParts], acc1[C][kParts];
  const double* cols[C];
  for (int c = 0; c < C; ++c) {
    const std::ptrdiff_t j = j0 + c;
    cols[c] = at(R, j * n);
    for (int q = 0; q < kParts; ++q) {
      acc0[c][q] = load(at(K, r + j * n) + q * kLanes);
      acc1[c][q] = load(at(K, r + 1 + j * n) + q * kLanes);
    }
  }
  const double* a0 = at(R, static_cast<std::ptrdiff_t>(r) * n);
  const double* a1 = at(R, static_cast<std::ptrdiff_t>(r + 1) * n);
  dot_block2<C, false>(acc0, acc1, a0, a1, cols, r);
  pair_quotients<C>(acc0, acc1, a0, a1, r, at(R, r + static_cast<std::ptrdiff_t>(j0) * n), n);
}

// The factor's diagonal entry from its sum s: sqrt(s) on every lane (one
// vector square root where the copy has AVX-512's: correctly rounded, the
// same bits), and lanes whose s is not positive and finite get their first
// failure (row r) in fail.
inline V diagonal_of(const V& s, int r, int* fail) {
  typedef std::int64_t I __attribute__((vector_size(kLanes * sizeof(double))));
  const I good = (s > 0.0) & (s < HUGE_VAL);
  bool all = true;
  for (int l = 0; l < kLanes; ++l) all = all && good[l] != 0;
  if (!all)
    for (int l = 0; l < kLanes; ++l)
      if (good[l] == 0 && fail[l] == 0) fail[l] = r + 1;
#if defined(CORVANE_ALGEBRA_AVX512)
  return reinterpret_cast<V>(_mm512_sqrt_pd(reinterpret_cast<__m512d>(s)));
#else
  V v = s;
  for (int l = 0; l < kLanes; ++l) v[l] = std::sqrt(v[l]);
  return v;
#endif
}

// One row r of the factor for the C columns j0 .. j0 + C - 1 (all >= r):
// s_j = K(r, j) - R(0, r) R(0, j) - ... - R(r - 1, r) R(r - 1, j), then
// sqrt(s) on the diagonal (j = r, first of the columns when j0 = r) and s /
// R(r, r) above it. Lanes whose pivot is not positive and finite get their
// first failure in fail.
template <int C>
inline void factor_row(const double* K, int n, double* R, int r, int j0, int* fail) {
  alignas(64) V acc[C][kParts];
  const double* cols[C];
  for (int c = 0; c < C; ++c) {
    const std::ptrdiff_t j = j0 + c;
    cols[c] = at(R, j * n);
    for (int q = 0; q < kParts; ++q) acc[c][q] = load(at(K, r + j * n) + q * kLanes);
  }
  dot_block<C, false>(acc, at(R, static_cast<std::ptrdiff_t>(r) * n), cols, r);
  const std::ptrdiff_t d = r + static_cast<std::ptrdiff_t>(r) * n;
  int c0 = 0;
  if (j0 == r) {
    for (int q = 0; q < kParts; ++q)
      store(at(R, d) + q * kLanes, diagonal_of(acc[0][q], r, fail + q * kLanes));
    c0 = 1;
  }
  for (int q = 0; q < kParts; ++q) {
    const V piv = load(at(R, d) + q * kLanes);
    for (int c = c0; c < C; ++c)
      store(at(R, r + static_cast<std::ptrdiff_t>(j0 + c) * n) + q * kLanes, acc[c][q] / piv);
  }
}

template <int C>
inline void factor_rows_tail(const double* K, int n, double* R, int r, int* fail) {
  factor_row<C>(K, n, R, r, r, fail);
  if constexpr (C > 1) factor_rows_tail<C - 1>(K, n, R, r + 1, fail);
}

// Rows r and r + 1 of the factor on the C >= 2 columns r .. r + C - 1 (the
// diagonal block's): factor_row's sums, the terms t < r of both rows taken
// together (row r + 1's sum on column r, below the diagonal, is formed and
// left unused), then row r's diagonal and quotients, then row r + 1's term
// t = r, its diagonal and its quotients.
template <int C>
inline void factor_diagonal_pair(const double* K, int n, double* R, int r, int* fail) {
  static_assert(C > 1 && kParts == 1, "two columns or more, one vector a group");
  alignas(64) V acc0[C][1], acc1[C][1];
  const double* cols[C];
  for (int c = 0; c < C; ++c) {
    const std::ptrdiff_t j = r + c;
    cols[c] = at(R, j * n);
    acc0[c][0] = load(at(K, r + j * n));
    acc1[c][0] = c == 0 ? V{} + 0.0 : load(at(K, r + 1 + j * n));
  }
  const double* a0 = at(R, static_cast<std::ptrdiff_t>(r) * n);
  const double* a1 = at(R, static_cast<std::ptrdiff_t>(r + 1) * n);
  dot_block2<C, false>(acc0, acc1, a0, a1, cols, r);
  const V piv0 = diagonal_of(acc0[0][0], r, fail);
  store(at(R, r + static_cast<std::ptrdiff_t>(r) * n), piv0);
  alignas(64) V e0[C];
  CORVANE_UNROLL
  for (int c = 1; c < C; ++c) {
    e0[c] = acc0[c][0] / piv0;
    store(at(R, r + static_cast<std::ptrdiff_t>(r + c) * n), e0[c]);
  }
  const V x = e0[1];
  V s1[C];
  CORVANE_UNROLL
  for (int c = 1; c < C; ++c) {
    V p = x * e0[c];
    CORVANE_KEEP(p);
    s1[c] = acc1[c][0] - p;
  }
  const V piv1 = diagonal_of(s1[1], r + 1, fail);
  store(at(R, r + 1 + static_cast<std::ptrdiff_t>(r + 1) * n), piv1);
  CORVANE_UNROLL
  for (int c = 2; c < C; ++c)
    store(at(R, r + 1 + static_cast<std::ptrdiff_t>(r + c) * n), s1[c] / piv1);
}

// The rows r .. r + C - 1 of a diagonal block of C columns from r: two at a
// time where a group is one vector, else one by one.
template <int C>
inline void factor_diagonal(const double* K, int n, double* R, int r, int* fail) {
  if constexpr (C >= 2 && kPair == 2) {
    factor_diagonal_pair<C>(K, n, R, r, fail);
    if constexpr (C > 2) factor_diagonal<C - 2>(K, n, R, r + 2, fail);
  } else {
    factor_rows_tail<C>(K, n, R, r, fail);
  }
}

// The last block of the factor, of count < C columns.
template <int C>
inline void factor_block_any(const double* K, int n, double* R, int j0, int count, int* fail) {
  if constexpr (C > 1) {
    if (count < C) return factor_block_any<C - 1>(K, n, R, j0, count, fail);
  }
  for (int r = 0; r < j0; ++r) factor_row<C>(K, n, R, r, j0, fail);
  factor_diagonal<C>(K, n, R, j0, fail);
}

// gp_cholesky's factor (each entry's products taken off in increasing k),
// column by column in blocks of kBlock: each row's terms of a block's
// columns are taken together.
void lanes_cholesky(const double* K, int n, double* R, int* fail) {
  for (int l = 0; l < kG; ++l) fail[l] = 0;
  // The block of fewer columns first, where it has no rows above it.
  const int first = n % kBlock;
  if (first > 0) factor_block_any<kBlock>(K, n, R, 0, first, fail);
  for (int j0 = first; j0 < n; j0 += kBlock) {
    int r = 0;
    if (kPair == 2)
      for (; r + 1 < j0; r += 2) factor_row_pair(K, n, R, r, j0);
    for (; r < j0; ++r) factor_row<kBlock>(K, n, R, r, j0, fail);
    factor_diagonal<kBlock>(K, n, R, j0, fail);
  }
}

// The correlations of family F with MC coordinates (MC = 0: m of them, at
// run time), each pair's loop over the coordinates unrolled when MC is known.
// Column j's pairs kChunk at a time: first every pair's exp argument (and
// Matern factor), then their exps and products, so that the exps of
// different pairs, which do not wait on each other, follow one another
// rather than each waiting on its own sums.
template <int F, int MC>
void correlation_pairs(const double* U, int n, int m, const double* kappa, double* K) {
  const int mm = MC > 0 ? MC : m;
  const std::ptrdiff_t M = mm;
  constexpr int kChunk = 64;
  alignas(64) V arg[kChunk][kParts], pr[F == CORVANE_GAUSS ? 1 : kChunk][kParts];
  for (int j = 0; j < n; ++j) {
    const double* uj = at(U, j * M);
    for (int i0 = 0; i0 < j; i0 += kChunk) {
      const int i1 = j - i0 < kChunk ? j : i0 + kChunk;
      for (int i = i0; i < i1; ++i) {
        const double* ui = at(U, i * M);
        const int e = F == CORVANE_GAUSS ? 0 : i - i0;
        for (int q = 0; q < kParts; ++q) {
          const int o = q * kLanes;
          const auto diff = [ui, uj, o](int c) {
            return load(ui + c * kG + o) - load(uj + c * kG + o);
          };
          correlation_parts<V, true>(F, diff, mm, 1.0, 1.0, arg[i - i0][q], pr[e][q]);
        }
      }
      for (int i = i0; i < i1; ++i) {
        double* out = at(K, i + static_cast<std::ptrdiff_t>(j) * n);
        const int e = F == CORVANE_GAUSS ? 0 : i - i0;
        for (int q = 0; q < kParts; ++q)
          store(out + q * kLanes, correlation_finish<V>(F, arg[i - i0][q], pr[e][q]));
      }
    }
    for (int q = 0; q < kParts; ++q)
      store(at(K, j + static_cast<std::ptrdiff_t>(j) * n) + q * kLanes,
            load(kappa + q * kLanes));
  }
}

template <int F>
void correlation_of_family(const double* U, int n, int m, const double* kappa, double* K) {
  switch (m) {
    case 1: return correlation_pairs<F, 1>(U, n, m, kappa, K);
    case 2: return correlation_pairs<F, 2>(U, n, m, kappa, K);
    case 3: return correlation_pairs<F, 3>(U, n, m, kappa, K);
    case 4: return correlation_pairs<F, 4>(U, n, m, kappa, K);
    default: return correlation_pairs<F, 0>(U, n, m, kappa, K);
  }
}

// The correlations of a group: K(i, j) for i < j, as correlation_of<Unit>
// gives them with a = U_i, b = U_j, on every lane; kappa on the diagonal.
void lanes_correlation(int family, const double* U, int n, int m, const double* kappa,
                       double* K) {
  if (family == CORVANE_GAUSS)
    correlation_of_family<CORVANE_GAUSS>(U, n, m, kappa, K);
  else if (family == CORVANE_MATERN5_2)
    correlation_of_family<CORVANE_MATERN5_2>(U, n, m, kappa, K);
  else
    correlation_of_family<CORVANE_MATERN3_2>(U, n, m, kappa, K);
}

// gp_gls: z1 = R^-T 1 and zy = R^-T y (each row's products taken off in
// increasing k), mu = (z1 . zy) / (z1 . z1), res = zy - mu z1, tau2 = (res
// . res) / n.
void lanes_gls(const double* R, int n, const double* y, double* work, double* res, double* mu,
               double* tau2) {
  double* z1 = work;
  double* zy = work + static_cast<std::ptrdiff_t>(n) * kG;
  for (int i = 0; i < n; ++i) {
    const double* c = at(R, static_cast<std::ptrdiff_t>(i) * n);
    for (int q = 0; q < kParts; ++q) {
      const int o = q * kLanes;
      V s = V{} + 1.0, t = load(at(y, i) + o);
      for (int k = 0; k < i; ++k) {
        const V ck = load(at(c, k) + o);
        V p = ck * load(at(z1, k) + o);
        CORVANE_KEEP(p);
        s = s - p;
        V p2 = ck * load(at(zy, k) + o);
        CORVANE_KEEP(p2);
        t = t - p2;
      }
      const V piv = load(at(c, i) + o);
      store(at(z1, i) + o, s / piv);
      store(at(zy, i) + o, t / piv);
    }
  }
  for (int q = 0; q < kParts; ++q) {
    const int o = q * kLanes;
    V a = V{} + 0.0, b = a;
    for (int i = 0; i < n; ++i) {
      const V x = load(at(z1, i) + o), w = load(at(zy, i) + o);
      V p = x * w;
      CORVANE_KEEP(p);
      a = a + p;
      V p2 = x * x;
      CORVANE_KEEP(p2);
      b = b + p2;
    }
    const V m = a / b;
    V s = V{} + 0.0;
    for (int i = 0; i < n; ++i) {
      V p = m * load(at(z1, i) + o);
      CORVANE_KEEP(p);
      const V e = load(at(zy, i) + o) - p;
      store(at(res, i) + o, e);
      V p2 = e * e;
      CORVANE_KEEP(p2);
      s = s + p2;
    }
    store(mu + o, m);
    store(tau2 + o, s / static_cast<double>(n));
  }
}

// Row i of Z = R^-T I for the C columns r0 .. r0 + C - 1 (all <= i): Z(i,
// r) = (delta_ir - R(0, i) Z(0, r) - ... - R(i - 1, i) Z(i - 1, r)) / R(i,
// i), the terms from k = r0 on (before, Z(k, r) = 0 for k < r: products with
// zeros, taken off an entry that is still +0).
template <int C>
inline void inverse_row(const double* R, int n, double* Z, int i, int r0) {
  alignas(64) V acc[C][kParts];
  const double* cols[C];
  for (int c = 0; c < C; ++c) {
    const int r = r0 + c;
    cols[c] = at(Z, r0 + static_cast<std::ptrdiff_t>(r) * n);
    for (int q = 0; q < kParts; ++q) acc[c][q] = V{} + (r == i ? 1.0 : 0.0);
  }
  const double* Ri = at(R, static_cast<std::ptrdiff_t>(i) * n);
  dot_block<C, false>(acc, at(Ri, r0), cols, i - r0);
  for (int q = 0; q < kParts; ++q) {
    const V piv = load(at(Ri, i) + q * kLanes);
    for (int c = 0; c < C; ++c)
      store(at(Z, i + static_cast<std::ptrdiff_t>(r0 + c) * n) + q * kLanes, acc[c][q] / piv);
  }
}

// Rows i and i + 1 of Z (both >= r0) for the kBlock columns r0 ..:
// inverse_row's sums, the terms k = r0 .. i - 1 of both rows taken
// together, then row i's quotients, then row i + 1's term k = i and its
// quotients.
inline void inverse_row_pair(const double* R, int n, double* Z, int i, int r0) {
  constexpr int C = kBlock;
  alignas(64) V acc0[C][kParts], acc1[C][kParts];
  const double* cols[C];
  for (int c = 0; c < C; ++c) {
    const int r = r0 + c;
    cols[c] = at(Z, r0 + static_cast<std::ptrdiff_t>(r) * n);
    for (int q = 0; q < kParts; ++q) {
      acc0[c][q] = V{} + (r == i ? 1.0 : 0.0);
      acc1[c][q] = V{} + (r == i + 1 ? 1.0 : 0.0);
    }
  }
  const double* R0 = at(R, static_cast<std::ptrdiff_t>(i) * n);
  const double* R1 = at(R, static_cast<std::ptrdiff_t>(i + 1) * n);
  const double* a0 = at(R0, r0);
  const double* a1 = at(R1, r0);
  int first = 0;
  if (i - r0 >= C - 1) {
    // The block's first C - 1 rows k = r0 + t hold Z(k, r0 + c) = 0 for c >
    // t: their products would be taken off sums that are still +0 (or the 1
    // of the diagonal), leaving them as they are, and are left out.
    CORVANE_UNROLL
    for (int t = 0; t < C - 1; ++t) {
      CORVANE_UNROLL
      for (int q = 0; q < kParts; ++q) {
        const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(t) * kG + q * kLanes;
        const V x0 = load(a0 + o);
        const V x1 = load(a1 + o);
        CORVANE_UNROLL
        for (int c = 0; c <= t; ++c) {
          V y = load(cols[c] + o);
          CORVANE_IN_REGISTER(y);
          V p0 = x0 * y;
          CORVANE_KEEP(p0);
          V p1 = x1 * y;
          CORVANE_KEEP(p1);
          acc0[c][q] = acc0[c][q] - p0;
          acc1[c][q] = acc1[c][q] - p1;
        }
      }
    }
    first = C - 1;
  }
  dot_block2<C, false>(acc0, acc1, a0, a1, cols, i - r0, first);
  pair_quotients<C>(acc0, acc1, R0, R1, i, at(Z, i + static_cast<std::ptrdiff_t>(r0) * n), n);
}

// Columns j and j + 1 (both >= i0) of Ki's rows i0 ..: inverse_column's
// sums, column j's term k = j, then the terms k > j of both columns taken
// together. Only the entries on and above the diagonal are stored.
inline void inverse_column_pair(const double* Z, int n, double* Ki, int j, int i0) {
  constexpr int C = kBlock;
  alignas(64) V acc0[C][kParts], acc1[C][kParts];
  const double* cols[C];
  const double* z0 = at(Z, j + static_cast<std::ptrdiff_t>(j) * n);
  const double* z1 = at(Z, j + 1 + static_cast<std::ptrdiff_t>(j + 1) * n);
  for (int c = 0; c < C; ++c) {
    const double* b = at(Z, j + static_cast<std::ptrdiff_t>(i0 + c) * n);
    cols[c] = b + kG;
    for (int q = 0; q < kParts; ++q) {
      V p = load(z0 + q * kLanes) * load(b + q * kLanes);
      CORVANE_KEEP(p);
      acc0[c][q] = (V{} + 0.0) + p;
      acc1[c][q] = V{} + 0.0;
    }
  }
  dot_block2<C, true>(acc0, acc1, z0 + kG, z1, cols, n - j - 1);
  for (int c = 0; c < C && i0 + c <= j + 1; ++c)
    for (int q = 0; q < kParts; ++q) {
      if (i0 + c <= j)
        store(at(Ki, i0 + c + static_cast<std::ptrdiff_t>(j) * n) + q * kLanes, acc0[c][q]);
      store(at(Ki, i0 + c + static_cast<std::ptrdiff_t>(j + 1) * n) + q * kLanes, acc1[c][q]);
    }
}

// Column j's entries i = i0 .. i0 + C - 1 of Ki = Z'Z: the sum of Z(k, i)
// Z(k, j) from +0 in increasing k from k = j (Z(k, j) = 0 before); only
// those with i <= j are stored.
template <int C>
inline void inverse_column(const double* Z, int n, double* Ki, int j, int i0) {
  alignas(64) V acc[C][kParts];
  const double* cols[C];
  for (int c = 0; c < C; ++c) {
    cols[c] = at(Z, j + static_cast<std::ptrdiff_t>(i0 + c) * n);
    for (int q = 0; q < kParts; ++q) acc[c][q] = V{} + 0.0;
  }
  dot_block<C, true>(acc, at(Z, j + static_cast<std::ptrdiff_t>(j) * n), cols, n - j);
  for (int c = 0; c < C && i0 + c <= j; ++c)
    for (int q = 0; q < kParts; ++q)
      store(at(Ki, i0 + c + static_cast<std::ptrdiff_t>(j) * n) + q * kLanes, acc[c][q]);
}

template <int C>
inline void inverse_row_any(const double* R, int n, double* Z, int i, int r0, int count) {
  if constexpr (C > 1) {
    if (count < C) return inverse_row_any<C - 1>(R, n, Z, i, r0, count);
  }
  inverse_row<C>(R, n, Z, i, r0);
}

template <int C>
inline void inverse_column_any(const double* Z, int n, double* Ki, int j, int i0, int count) {
  if constexpr (C > 1) {
    if (count < C) return inverse_column_any<C - 1>(Z, n, Ki, j, i0, count);
  }
  inverse_column<C>(Z, n, Ki, j, i0);
}

// gp_inverse: Z = R^-T I by rows (each entry's products in increasing k),
// then Ki's upper triangle. Column r of Z takes only its own earlier rows:
// kBlock columns at a time, all their rows, so that the block's columns stay
// in cache. A whole block's rows are formed on all its columns from its
// first row on: an entry Z(i, r) with r > i comes out +0 (its sum is +0
// less products with the zeros above it, divided by a positive pivot), the
// zeros that the block's later rows and Ki's sums take. Only a last block of
// fewer columns has its zeros written first and its first rows on their
// own columns.
void lanes_inverse(const double* R, int n, double* Z, double* Ki) {
  for (int r0 = 0; r0 < n; r0 += kBlock) {
    int i = r0;
    if (r0 + kBlock > n) {
      for (int r = r0; r < n; ++r)
        for (int k = r0; k < r; ++k)
          for (int q = 0; q < kParts; ++q)
            store(at(Z, k + static_cast<std::ptrdiff_t>(r) * n) + q * kLanes, V{} + 0.0);
      for (; i < n; ++i) inverse_row_any<kBlock>(R, n, Z, i, r0, i + 1 - r0);
      continue;
    }
    if (kPair == 2)
      for (; i + 1 < n; i += 2) inverse_row_pair(R, n, Z, i, r0);
    for (; i < n; ++i) inverse_row<kBlock>(R, n, Z, i, r0);
  }
  // Likewise Ki's rows i0 .. i0 + kBlock - 1 meet every later column; a
  // whole block's columns from its first on, storing the entries on and
  // above the diagonal.
  for (int i0 = 0; i0 < n; i0 += kBlock) {
    int j = i0;
    if (i0 + kBlock > n) {
      for (; j < n; ++j) inverse_column_any<kBlock>(Z, n, Ki, j, i0, j + 1 - i0);
      continue;
    }
    if (kPair == 2)
      for (; j + 1 < n; j += 2) inverse_column_pair(Z, n, Ki, j, i0);
    for (; j < n; ++j) inverse_column<kBlock>(Z, n, Ki, j, i0);
  }
}

// gp_solve_upper with one right-hand side: x = b, then from the last row
// up, x_j = x_j / R(j, j) and every x_i (i < j) less R(i, j) x_j.
void lanes_solve_upper(const double* R, int n, const double* b, double* x) {
  for (std::ptrdiff_t e = 0; e < static_cast<std::ptrdiff_t>(n) * kG; ++e) x[e] = b[e];
  for (int j = n; j-- > 0;) {
    const double* c = at(R, static_cast<std::ptrdiff_t>(j) * n);
    for (int q = 0; q < kParts; ++q) {
      const int o = q * kLanes;
      const V xj = load(at(x, j) + o) / load(at(c, j) + o);
      store(at(x, j) + o, xj);
      for (int i = 0; i < j; ++i) {
        V p = load(at(c, i) + o) * xj;
        CORVANE_KEEP(p);
        store(at(x, i) + o, load(at(x, i) + o) - p);
      }
    }
  }
}

// s[c] + the terms w_i h_c(U_i - U_j) of rows i0 .. i1 - 1 (weights wv[i -
// i0]) for the NC inputs c0 .. c0 + NC - 1, in increasing i, on the lanes
// at offset o.
template <int F, int NC>
inline void gradient_terms(const double* U, std::ptrdiff_t M, int c0, const double* uj, int i0,
                           int i1, const V* wv, int o, V* s) {
  alignas(64) V acc[NC];
  alignas(64) V ujc[NC];
  CORVANE_UNROLL
  for (int c = 0; c < NC; ++c) {
    acc[c] = s[c];
    ujc[c] = load(uj + (c0 + c) * kG + o);
  }
  for (int i = i0; i < i1; ++i) {
    const double* ui = at(U, i * M);
    const V w = wv[i - i0];
    CORVANE_UNROLL
    for (int c = 0; c < NC; ++c) {
      const V t = load(ui + (c0 + c) * kG + o) - ujc[c];
      V p = log_derivative<true>(F, t, 1.0, 1.0) * w;
      CORVANE_KEEP(p);
      acc[c] = acc[c] + p;
    }
  }
  CORVANE_UNROLL
  for (int c = 0; c < NC; ++c) s[c] = acc[c];
}

// gp_gradient's sums: column j's m sums over i < j (from +0, increasing i)
// of w_i h_c(U_i - U_j), w_i = ((alpha_i alpha_j) / tau2 - Ki(i, j)) K(i,
// j), added to out (from +0) in increasing j. The weights of a block of
// rows first, then their terms, four inputs at a time.
template <int F>
void gradient_of_family(const double* U, int n, int m, const double* K, const double* Ki,
                        const double* alpha, const double* tau2, double* out) {
  const std::ptrdiff_t M = m;
  constexpr int kRowsAtOnce = 64;
  constexpr int kMaxInputs = 64;
  alignas(64) V wv[kRowsAtOnce];
  alignas(64) V s[kMaxInputs], total[kMaxInputs];
  for (int q = 0; q < kParts; ++q) {
    const int o = q * kLanes;
    const V t2 = load(tau2 + o);
    for (int c0 = 0; c0 < m; c0 += kMaxInputs) {
      const int mc = m - c0 < kMaxInputs ? m - c0 : kMaxInputs;
      for (int c = 0; c < mc; ++c) total[c] = V{} + 0.0;
      for (int j = 0; j < n; ++j) {
        const V aj = load(at(alpha, j) + o);
        const double* uj = at(U, j * M);
        for (int c = 0; c < mc; ++c) s[c] = V{} + 0.0;
        for (int i0 = 0; i0 < j; i0 += kRowsAtOnce) {
          const int i1 = j - i0 < kRowsAtOnce ? j : i0 + kRowsAtOnce;
          for (int i = i0; i < i1; ++i) {
            const std::ptrdiff_t e = i + static_cast<std::ptrdiff_t>(j) * n;
            const V aa = load(at(alpha, i) + o) * aj;
            const V qv = aa / t2;
            const V wgt = qv - load(at(Ki, e) + o);
            wv[i - i0] = wgt * load(at(K, e) + o);
          }
          int c = 0;
          for (; c + 4 <= mc; c += 4)
            gradient_terms<F, 4>(U, M, c0 + c, uj, i0, i1, wv, o, s + c);
          switch (mc - c) {
            case 3: gradient_terms<F, 3>(U, M, c0 + c, uj, i0, i1, wv, o, s + c); break;
            case 2: gradient_terms<F, 2>(U, M, c0 + c, uj, i0, i1, wv, o, s + c); break;
            case 1: gradient_terms<F, 1>(U, M, c0 + c, uj, i0, i1, wv, o, s + c); break;
            default: break;
          }
        }
        for (int c = 0; c < mc; ++c) total[c] = total[c] + s[c];
      }
      for (int c = 0; c < mc; ++c) store(out + (c0 + c) * kG + o, total[c]);
    }
  }
}

void lanes_gradient(int family, const double* U, int n, int m, const double* K,
                    const double* Ki, const double* alpha, const double* tau2, double* out) {
  if (family == CORVANE_GAUSS)
    gradient_of_family<CORVANE_GAUSS>(U, n, m, K, Ki, alpha, tau2, out);
  else if (family == CORVANE_MATERN5_2)
    gradient_of_family<CORVANE_MATERN5_2>(U, n, m, K, Ki, alpha, tau2, out);
  else
    gradient_of_family<CORVANE_MATERN3_2>(U, n, m, K, Ki, alpha, tau2, out);
}

// out = the sum over i of own_log(R(i, i)) from +0 in increasing i, lane by
// lane.
void lanes_logdet(const double* R, int n, double* out) {
  for (int q = 0; q < kParts; ++q) {
    const int o = q * kLanes;
    V sum = V{} + 0.0;
    for (int i = 0; i < n; ++i)
      sum = sum + own_log_lanes<V, W>(load(at(R, i + static_cast<std::ptrdiff_t>(i) * n) + o));
    store(out + o, sum);
  }
}

// U = X / root: each lane's points by the roots of its ranges, coordinate c
// by root[c].
void lanes_scale(const double* X, const double* root, int n, int m, double* U) {
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < m; ++c) {
      const std::ptrdiff_t e = static_cast<std::ptrdiff_t>(i) * m + c;
      for (int q = 0; q < kParts; ++q)
        store(at(U, e) + q * kLanes, load(at(X, e) + q * kLanes) / load(at(root, c) + q * kLanes));
    }
}

const corvane::LanesOps kLanesOps = {lanes_scale, lanes_correlation, lanes_cholesky,    lanes_gls,
                                     lanes_inverse,     lanes_solve_upper, lanes_gradient, lanes_logdet};

}  // namespace
