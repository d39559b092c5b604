// The body of the fits' dense kernels, included by one translation unit per
// instruction set (see algebra_x86.cpp). Everything here has internal
// linkage, so that no function compiled for a wider instruction set can stand
// in for a baseline one at link time.
//
// Vectors are GCC/clang vector extensions of kLanes doubles over independent
// outputs: every lane sees exactly the scalar operations written here, and
// every output is one sum in increasing k, continued from the value in
// memory, one rounded product at a time. The blocking decides only which
// outputs are worked on together, never the order of an output's terms.

#ifndef CORVANE_FPSTRICT_H
#error "fpstrict.h must be the first include of a file that includes this one"
#endif

namespace {

#ifndef CORVANE_ALGEBRA_LANES
#define CORVANE_ALGEBRA_LANES 2
#endif
constexpr int kLanes = CORVANE_ALGEBRA_LANES;

// The register tile: kVecs vectors of outputs along the lanes by kCols
// outputs across. AVX-512's 32 registers hold 2 x 12 accumulators, the two
// vectors of one step and a product; the 16 of AVX2 and SSE2 hold 2 x 4.
#if CORVANE_ALGEBRA_LANES >= 8
constexpr int kVecs = 2;
constexpr int kCols = 12;
#define CORVANE_ACOLS(F, v) \
  F(v, 0) F(v, 1) F(v, 2) F(v, 3) F(v, 4) F(v, 5) F(v, 6) F(v, 7) F(v, 8) F(v, 9) F(v, 10) F(v, 11)
#define CORVANE_ACOL_LIST(F) \
  F(0) F(1) F(2) F(3) F(4) F(5) F(6) F(7) F(8) F(9) F(10) F(11)
#else
constexpr int kVecs = 2;
constexpr int kCols = 4;
#define CORVANE_ACOLS(F, v) F(v, 0) F(v, 1) F(v, 2) F(v, 3)
#define CORVANE_ACOL_LIST(F) F(0) F(1) F(2) F(3)
#endif
#define CORVANE_ATILE(F) CORVANE_ACOLS(F, 0) CORVANE_ACOLS(F, 1)
constexpr int kRows = kVecs * kLanes;
// Terms per pass of the solves: a panel of kPanel rows of the right-hand
// sides stays in cache while every later row takes its terms.
constexpr int kPanel = 128;

// Values (locals, arguments, arrays of them) have the vectors' natural
// alignment, so that a reference to one is as aligned as its type says;
// memory is read and written through Mem, which promises only a double's
// alignment.
typedef double V __attribute__((vector_size(kLanes * sizeof(double))));
typedef double Mem __attribute__((vector_size(kLanes * sizeof(double)), aligned(sizeof(double)),
                                  may_alias));

inline V load(const double* p) { return *reinterpret_cast<const Mem*>(p); }
inline void store(double* p, const V& v) { *reinterpret_cast<Mem*>(p) = v; }

// C(r, j) = C(r, j) -/+ sum over t < kc of a[t * sa + r] * b[t * sb + j], for
// the tile's kRows x kCols outputs at C[r + j * ldc], each term taken off (or
// added) on its own in increasing t.
template <bool Add>
inline void micro(double* C, std::ptrdiff_t ldc, const double* a, std::ptrdiff_t sa,
                  const double* b, std::ptrdiff_t sb, int kc) {
#define CORVANE_LD(v, j) V c##v##_##j = load(C + v * kLanes + j * ldc);
  CORVANE_ATILE(CORVANE_LD)
#undef CORVANE_LD
  for (int t = 0; t < kc; ++t) {
    const V a0 = load(a);
    const V a1 = load(a + kLanes);
#define CORVANE_TERM(v, j)        \
  {                               \
    V p = a##v * x;               \
    CORVANE_KEEP(p);              \
    if (Add)                      \
      c##v##_##j = c##v##_##j + p; \
    else                          \
      c##v##_##j = c##v##_##j - p; \
  }
#define CORVANE_COL(j)          \
  {                             \
    const double x = b[j];      \
    CORVANE_TERM(0, j)          \
    CORVANE_TERM(1, j)          \
  }
    CORVANE_ACOL_LIST(CORVANE_COL)
#undef CORVANE_COL
#undef CORVANE_TERM
    a += sa;
    b += sb;
  }
#define CORVANE_ST(v, j) store(C + v * kLanes + j * ldc, c##v##_##j);
  CORVANE_ATILE(CORVANE_ST)
#undef CORVANE_ST
}

// The tile at c (nr x nj of its outputs real), directly or, at the block's
// edges, through a copy.
template <bool Add>
inline void tile(double* c, std::ptrdiff_t ldc, int nr, int nj, const double* a,
                 std::ptrdiff_t sa, const double* b, std::ptrdiff_t sb, int kc) {
  if (nr == kRows && nj == kCols) {
    micro<Add>(c, ldc, a, sa, b, sb, kc);
    return;
  }
  double buf[kRows * kCols];
  for (int j = 0; j < kCols; ++j)
    for (int r = 0; r < kRows; ++r) buf[r + j * kRows] = j < nj && r < nr ? c[r + j * ldc] : 0.0;
  micro<Add>(buf, kRows, a, sa, b, sb, kc);
  for (int j = 0; j < nj; ++j)
    for (int r = 0; r < nr; ++r) c[r + j * ldc] = buf[r + j * kRows];
}

// B's terms [t, te) of columns j0 .. j0 + nj - 1, kCols to a row (zeros past
// nj), for a micro-kernel that reads them in one stream.
inline void pack_b(double* to, const corvane::Product& p, int j0, int nj, int t, int te) {
  for (int u = t; u < te; ++u)
    for (int j = 0; j < kCols; ++j)
      to[(u - t) * kCols + j] = j < nj ? p.B[u * p.sbk + (j0 + j) * p.sbj] : 0.0;
}

// Terms [t_begin, t_end) of rows [r_begin, r_end) of p.
template <bool Add>
void product_tiles(const corvane::Product& p, int r_begin, int r_end, int t_begin, int t_end) {
  double packed[kPanel * kCols];
  for (int j0 = 0; j0 < p.cols; j0 += kCols) {
    const int nj = p.cols - j0 < kCols ? p.cols - j0 : kCols;
    // B's columns are read where they are when they are adjacent and whole;
    // else they are packed, once for the tile column if there are few
    // terms, or chunk by chunk.
    const bool direct = p.sbj == 1 && nj == kCols;
    const bool once = !direct && !p.skip && t_end - t_begin <= kPanel;
    if (once) pack_b(packed, p, j0, nj, t_begin, t_end);
    int r_stop = r_end;
    if (p.upper && r_stop > p.col0 + j0 + nj - p.row0) r_stop = p.col0 + j0 + nj - p.row0;
    for (int r0 = r_begin; r0 < r_stop; r0 += kRows) {
      const int nr = p.rows - r0 < kRows ? p.rows - r0 : kRows;
      int t0 = t_begin;
      if (p.skip) {
        const int first = p.row0 + r0 > p.col0 + j0 ? p.row0 + r0 : p.col0 + j0;
        if (first > t0) t0 = first;
      }
      if (t0 >= t_end) continue;
      double* c = p.C + r0 + static_cast<std::ptrdiff_t>(j0) * p.ldc;
      if (direct) {
        tile<Add>(c, p.ldc, nr, nj, p.A + static_cast<std::ptrdiff_t>(t0) * p.sa + r0, p.sa,
                  p.B + j0 + static_cast<std::ptrdiff_t>(t0) * p.sbk, p.sbk, t_end - t0);
      } else if (once) {
        tile<Add>(c, p.ldc, nr, nj, p.A + static_cast<std::ptrdiff_t>(t_begin) * p.sa + r0,
                  p.sa, packed, kCols, t_end - t_begin);
      } else {
        for (int t = t0; t < t_end; t += kPanel) {
          const int te = t_end - t < kPanel ? t_end : t + kPanel;
          pack_b(packed, p, j0, nj, t, te);
          tile<Add>(c, p.ldc, nr, nj, p.A + static_cast<std::ptrdiff_t>(t) * p.sa + r0, p.sa,
                    packed, kCols, te - t);
        }
      }
    }
  }
}

// Rows [r_begin, r_end) of the block (multiples of kRows but for the end),
// blocked as a matrix product is: kTerms terms at a time, and within them
// rows in chunks, so that the chunk's part of A stays in cache while every
// column of the block meets it. Each output still takes its terms in
// increasing t, its partial sum kept in C between blocks of terms.
void product(const corvane::Product& p, int r_begin, int r_end) {
  constexpr int kChunk = 240;
  constexpr int kTerms = 256;
  for (int t = 0; t < p.kc; t += kTerms) {
    const int te = p.kc - t < kTerms ? p.kc : t + kTerms;
    for (int r = r_begin; r < r_end; r += kChunk) {
      const int e = r_end - r < kChunk ? r_end : r + kChunk;
      if (p.add)
        product_tiles<true>(p, r, e, t, te);
      else
        product_tiles<false>(p, r, e, t, te);
    }
  }
}

// c[r] = c[r] - A[r] b[0] - A[sa + r] b[1] - ... - A[(kc - 1) sa + r] b[kc - 1]
// for r < rows (a multiple of kLanes), each term taken off on its own in
// increasing t: four vectors of outputs at a time, so that four independent
// sums share the loop.
void column(const double* A, std::ptrdiff_t sa, int kc, const double* b, double* c, int rows) {
  int r = 0;
  for (; r + 4 * kLanes <= rows; r += 4 * kLanes) {
    V x0 = load(c + r), x1 = load(c + r + kLanes), x2 = load(c + r + 2 * kLanes),
      x3 = load(c + r + 3 * kLanes);
    const double* a = A + r;
    for (int t = 0; t < kc; ++t, a += sa) {
      const double q = b[t];
      V p0 = load(a) * q;
      CORVANE_KEEP(p0);
      x0 = x0 - p0;
      V p1 = load(a + kLanes) * q;
      CORVANE_KEEP(p1);
      x1 = x1 - p1;
      V p2 = load(a + 2 * kLanes) * q;
      CORVANE_KEEP(p2);
      x2 = x2 - p2;
      V p3 = load(a + 3 * kLanes) * q;
      CORVANE_KEEP(p3);
      x3 = x3 - p3;
    }
    store(c + r, x0);
    store(c + r + kLanes, x1);
    store(c + r + 2 * kLanes, x2);
    store(c + r + 3 * kLanes, x3);
  }
  for (; r < rows; r += kLanes) {
    V x0 = load(c + r);
    const double* a = A + r;
    for (int t = 0; t < kc; ++t, a += sa) {
      V p0 = load(a) * b[t];
      CORVANE_KEEP(p0);
      x0 = x0 - p0;
    }
    store(c + r, x0);
  }
}

// The solve R' X = B on packed right-hand sides: row i of P (P[i * ldp + r],
// lanes r < width, width a multiple of kRows) becomes
//   (P_i - R[0,i] X_0 - R[1,i] X_1 - ... - R[i-1,i] X_{i-1}) / R[i,i],
// each term taken off on its own in increasing k. R (n x n, upper triangle
// read) at R[k + i * ldr].
void solve_packed(const double* R, std::ptrdiff_t ldr, int n, double* P, std::ptrdiff_t ldp,
                  int width) {
  for (int k0 = 0; k0 < n; k0 += kPanel) {
    const int k1 = n - k0 < kPanel ? n : k0 + kPanel;
    const double* Ak = P + static_cast<std::ptrdiff_t>(k0) * ldp;
    // Rows [k0, k1), kCols at a time: first their terms from the panel's
    // rows before them, then the few left among themselves.
    for (int ib = k0; ib < k1; ib += kCols) {
      const int nb = k1 - ib < kCols ? k1 - ib : kCols;
      if (ib > k0) {
        const corvane::Product p{P + static_cast<std::ptrdiff_t>(ib) * ldp, ldp, width, nb, Ak, ldp,
                        R + k0 + static_cast<std::ptrdiff_t>(ib) * ldr, 1, ldr, ib - k0,
                        false, false, false, 0, 0};
        product(p, 0, width);
      }
      for (int i = ib; i < ib + nb; ++i) {
        const double* Ri = R + static_cast<std::ptrdiff_t>(i) * ldr;
        double* Pi = P + static_cast<std::ptrdiff_t>(i) * ldp;
        const double piv = Ri[i];
        column(P + static_cast<std::ptrdiff_t>(ib) * ldp, ldp, i - ib, Ri + ib, Pi, width);
        for (int r = 0; r < width; r += kLanes) store(Pi + r, load(Pi + r) / piv);
      }
    }
    // Every later row takes the panel's terms.
    if (k1 < n) {
      const corvane::Product p{P + static_cast<std::ptrdiff_t>(k1) * ldp, ldp, width, n - k1, Ak, ldp,
                      R + k0 + static_cast<std::ptrdiff_t>(k1) * ldr, 1, ldr, k1 - k0,
                      false, false, false, 0, 0};
      product(p, 0, width);
    }
  }
}

// out[r] = P[0][r]^2 + P[1][r]^2 + ... + P[n-1][r]^2 from +0, in increasing
// row, for r < width (a multiple of kRows).
void sum_squares(const double* P, std::ptrdiff_t ldp, int n, int width, double* out) {
  for (int r = 0; r < width; r += kRows) {
    V s0 = {}, s1 = {};
    for (int i = 0; i < n; ++i) {
      const double* Pi = P + static_cast<std::ptrdiff_t>(i) * ldp + r;
      const V x0 = load(Pi), x1 = load(Pi + kLanes);
      V p0 = x0 * x0;
      CORVANE_KEEP(p0);
      s0 = s0 + p0;
      V p1 = x1 * x1;
      CORVANE_KEEP(p1);
      s1 = s1 + p1;
    }
    store(out + r, s0);
    store(out + r + kLanes, s1);
  }
}

// This copy's own exp, compiled for its vectors.
typedef std::uint64_t W __attribute__((vector_size(kLanes * sizeof(double))));
#include "exp/exp_lanes.h"

CORVANE_EXP_INLINE void exp_in_place(V& v) { own_exp_lanes<V, W>(v); }
inline void exp_in_place(double& v) { v = corvane::own_exp(v); }
inline V magnitude(const V& v) {
  const W sign = W{} + (std::uint64_t(1) << 63);
  return reinterpret_cast<V>(reinterpret_cast<W>(v) & ~sign);
}
inline double magnitude(double v) { return std::fabs(v); }

// Short loops unrolled, so that their sums stay in registers.
#ifndef CORVANE_UNROLL
#define CORVANE_UNROLL _Pragma("GCC unroll 16")
#endif

// corvane::family_correlation(family, a, b, m, d, r) on every lane of T (V
// or double) alike, diff(c) giving coordinate c's difference a_c - b_c, in
// two parts: correlation_parts() the exp's argument arg and the factor pr
// that multiplies the exp (Matern families; for Gauss pr is left as it is),
// correlation_finish() the exp and that product. With Unit (d = r = 1) the
// quotients by d and r are left out: x / 1 is x to the bit. The loops over
// the coordinates are unrolled where m is known when it is inlined.
template <class T, bool Unit, class Diff>
inline void correlation_parts(int family, const Diff& diff, int m, double d, double r, T& arg,
                              T& pr) {
  T s = T{} + 0.0;
  if (family == CORVANE_GAUSS) {
    CORVANE_UNROLL
    for (int c = 0; c < m; ++c) {
      const T u = diff(c);
      T p = u * u;
      CORVANE_KEEP(p);
      s = s + p;
    }
    const T q = Unit ? s : s / d;
    arg = 0.0 - q;
    return;
  }
  T f = T{} + 1.0;
  CORVANE_UNROLL
  for (int c = 0; c < m; ++c) {
    const T x = Unit ? magnitude(diff(c)) : magnitude(diff(c)) / r;
    s = s + x;
    T g;
    if (family == CORVANE_MATERN5_2) {
      T h = x * corvane::kFiveThirds;
      CORVANE_KEEP(h);
      h = corvane::kSqrt5 + h;
      T gx = x * h;
      CORVANE_KEEP(gx);
      g = 1.0 + gx;
    } else {
      T gx = x * corvane::kSqrt3;
      CORVANE_KEEP(gx);
      g = 1.0 + gx;
    }
    f = f * g;
  }
  T q = s * (family == CORVANE_MATERN5_2 ? corvane::kSqrt5 : corvane::kSqrt3);
  CORVANE_KEEP(q);
  arg = 0.0 - q;
  pr = f;
}

template <class T>
inline T correlation_finish(int family, T arg, const T& pr) {
  exp_in_place(arg);
  if (family == CORVANE_GAUSS) return arg;
  T e = pr * arg;
  CORVANE_KEEP(e);
  return e;
}

template <class T, bool Unit, class Diff>
inline T correlation_of(int family, const Diff& diff, int m, double d, double r) {
  T arg, pr = T{};
  correlation_parts<T, Unit>(family, diff, m, d, r, arg, pr);
  return correlation_finish<T>(family, arg, pr);
}

// out[k] = corvane::family_correlation(family, A_k, b, m, d, r) for k < count,
// coordinate c of point k at A[k + c * lda]: kLanes points at a time, each
// lane the scalar form's operations on its own point, the rest one by one
// by the same operations.
template <bool Unit>
void correlations_of(int family, const double* A, std::ptrdiff_t lda, int count, int m,
                     const double* b, double d, double r, double* out) {
  int k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    const double* a = A + k;
    store(out + k, correlation_of<V, Unit>(
                       family, [a, lda, b](int c) { return load(a + c * lda) - b[c]; }, m, d, r));
  }
  for (; k < count; ++k) {
    const double* a = A + k;
    out[k] = correlation_of<double, Unit>(
        family, [a, lda, b](int c) { return a[c * lda] - b[c]; }, m, d, r);
  }
}

void correlations(int family, const double* A, std::ptrdiff_t lda, int count, int m,
                  const double* b, double d, double r, double* out) {
  if (d == 1.0 && r == 1.0)
    correlations_of<true>(family, A, lda, count, m, b, d, r, out);
  else
    correlations_of<false>(family, A, lda, count, m, b, d, r, out);
}

// d log corr / d log d_c of one input from t = U_ic - U_jc, on every lane
// alike (gp_gradient's log_derivative).
template <bool Unit>
inline V log_derivative(int family, const V& t, double d, double r) {
  if (family == CORVANE_GAUSS) {
    const V q = t * t;
    return Unit ? q : q / d;
  }
  const V x = Unit ? magnitude(t) : magnitude(t) / r;
  const V x2 = x * x;
  V den;
  if (family == CORVANE_MATERN5_2) {
    V h = x * corvane::kFiveThirds;
    CORVANE_KEEP(h);
    h = corvane::kSqrt5 + h;
    V g = x * h;
    CORVANE_KEEP(g);
    den = 1.0 + g;
    V s5 = x * corvane::kSqrt5;
    CORVANE_KEEP(s5);
    const V num = 1.0 + s5;
    const V a = x2 * (5.0 / 6.0);
    const V b = a * num;
    return b / den;
  }
  V g = x * corvane::kSqrt3;
  CORVANE_KEEP(g);
  den = 1.0 + g;
  const V a = x2 * 1.5;
  return a / den;
}

// acc[c] = the sum over i < j, in increasing i from +0, of w_i h_c(i, j) for
// c < m, w_i = ((alpha_i alpha_j) / tau2 - Ki[i]) K[i] and h_c the log
// derivative of input c (U's n points row-major): the inputs side by side in
// the lanes, kLanes at a time; a vector that would read past U's last point
// is read through a copy.
template <bool Unit>
void gradient_column_of(int family, const double* U, int n, int m, int j, const double* K,
                        const double* Ki, const double* alpha, double tau2, double d, double r,
                        double* acc) {
  const std::ptrdiff_t M = m, end = static_cast<std::ptrdiff_t>(n) * M;
  const double aj = alpha[j];
  alignas(64) double buf[kLanes];
  auto at = [&](std::ptrdiff_t from, int c0) {
    if (from + kLanes <= end) return load(U + from);
    for (int l = 0; l < kLanes; ++l) buf[l] = c0 + l < m ? U[from + l] : 0.0;
    return load(buf);
  };
  // The weights w_i of a block of rows first, kLanes at a time (the same
  // operations on each lane), then their terms.
  constexpr int kBlockRows = 64;
  alignas(64) double wv[kBlockRows];
  for (int c0 = 0; c0 < m; c0 += kLanes) {
    const V uj = at(j * M + c0, c0);
    V s = V{} + 0.0;
    for (int i0 = 0; i0 < j; i0 += kBlockRows) {
      const int i1 = j - i0 < kBlockRows ? j : i0 + kBlockRows;
      int i = i0;
      for (; i + kLanes <= i1; i += kLanes) {
        const V aa = load(alpha + i) * aj;
        const V q = aa / tau2;
        const V wgt = q - load(Ki + i);
        store(wv + (i - i0), wgt * load(K + i));
      }
      for (; i < i1; ++i) {
        const double aa = alpha[i] * aj;
        const double q = aa / tau2;
        const double wgt = q - Ki[i];
        wv[i - i0] = wgt * K[i];
      }
      for (i = i0; i < i1; ++i) {
        const V t = at(i * M + c0, c0) - uj;
        V p = log_derivative<Unit>(family, t, d, r) * wv[i - i0];
        CORVANE_KEEP(p);
        s = s + p;
      }
    }
    store(buf, s);
    for (int l = 0; l < kLanes && c0 + l < m; ++l) acc[c0 + l] = buf[l];
  }
}

void gradient_column(int family, const double* U, int n, int m, int j, const double* K,
                     const double* Ki, const double* alpha, double tau2, double d, double r,
                     double* acc) {
  if (d == 1.0 && r == 1.0)
    gradient_column_of<true>(family, U, n, m, j, K, Ki, alpha, tau2, d, r, acc);
  else
    gradient_column_of<false>(family, U, n, m, j, K, Ki, alpha, tau2, d, r, acc);
}

// The rest of a new row of many solves, lane by lane for r < rows (a
// multiple of kLanes): e = row[r] / piv into row[r]; norm[r] + e e, along[r]
// + e ex and, with fitted, fitted[r] + e zp; then den[r] = kappa - norm[r]
// and value[r] = ((kx[r] - along[r]) (kx[r] - along[r])) / den[r].
void finish_row(double* row, int rows, double piv, double ex, double zp, const double* kx,
                double kappa, double* norm, double* along, double* fitted, double* den,
                double* value) {
  for (int r = 0; r < rows; r += kLanes) {
    const V e = load(row + r) / piv;
    store(row + r, e);
    V p = e * e;
    CORVANE_KEEP(p);
    const V nr = load(norm + r) + p;
    store(norm + r, nr);
    V q = e * ex;
    CORVANE_KEEP(q);
    const V al = load(along + r) + q;
    store(along + r, al);
    if (fitted != nullptr) {
      V z = e * zp;
      CORVANE_KEEP(z);
      store(fitted + r, load(fitted + r) + z);
    }
    const V dn = kappa - nr;
    store(den + r, dn);
    const V num = load(kx + r) - al;
    V sq = num * num;
    CORVANE_KEEP(sq);
    store(value + r, sq / dn);
  }
}

// out[j] - a u[j] for the vectors from `from` to `to` (multiples of kLanes),
// the product rounded on its own: a right-looking step's one term.
inline void take_one(double* out, const double* u, double a, int from, int to) {
  for (int j = from; j < to; j += kLanes) {
    V p = load(u + j) * a;
    CORVANE_KEEP(p);
    store(out + j, load(out + j) - p);
  }
}

// out[j] less a0 u0[j], a1 u1[j], a2 u2[j] and a3 u3[j], taken off one at a
// time in that order, for the vectors from `from` to `to`: a panel's four
// terms in one pass.
inline void take_four(double* out, const double* u0, const double* u1, const double* u2,
                      const double* u3, double a0, double a1, double a2, double a3, int from,
                      int to) {
  for (int j = from; j < to; j += kLanes) {
    V x = load(out + j);
    V p0 = load(u0 + j) * a0;
    CORVANE_KEEP(p0);
    x = x - p0;
    V p1 = load(u1 + j) * a1;
    CORVANE_KEEP(p1);
    x = x - p1;
    V p2 = load(u2 + j) * a2;
    CORVANE_KEEP(p2);
    x = x - p2;
    V p3 = load(u3 + j) * a3;
    CORVANE_KEEP(p3);
    x = x - p3;
    store(out + j, x);
  }
}

// The factor of a small matrix (n <= corvane::kSmallOrder), gp_cholesky's
// arithmetic in registers: R's rows are formed in W (row i at W[i * ld],
// ld = corvane::padded(n)), right-looking: once row i is final, every later
// row r takes its term R[i,r] R[i,j] off each of its entries j >= r, so
// that entry (r, j) takes its products off one at a time in increasing i,
// as the column-by-column factor has it. A row's lanes below its diagonal
// are scratch, never read into an entry. 0, or j + 1 for the first column
// whose pivot fails; R (n x n, column-major, 0 below the diagonal) is
// written either way.
int cholesky_small(const double* K, int n, double* W, double* R) {
  const int ld = corvane::padded(n);
  const int lanes_end = (n + kLanes - 1) / kLanes * kLanes;  // <= ld
  for (int i = 0; i < n; ++i) {
    double* wi = W + static_cast<std::ptrdiff_t>(i) * ld;
    for (int j = 0; j < i; ++j) wi[j] = 0.0;
    for (int j = i; j < n; ++j) wi[j] = K[i + static_cast<std::ptrdiff_t>(j) * n];
    for (int j = n; j < ld; ++j) wi[j] = 0.0;
  }
  int failed = 0;
  // Rows by panels of four: each row of the panel is made final and takes
  // its terms off the panel's later rows; then every row below the panel
  // takes the panel's four terms in one pass, in increasing i.
  for (int i0 = 0; i0 < n && failed == 0; i0 += 4) {
    const int i1 = n - i0 < 4 ? n : i0 + 4;
    for (int i = i0; i < i1; ++i) {
      double* wi = W + static_cast<std::ptrdiff_t>(i) * ld;
      const double s = wi[i];
      if (!(s > 0.0 && s < HUGE_VAL)) {
        failed = i + 1;
        break;
      }
      const double piv = std::sqrt(s);
      for (int j = (i + 1) / kLanes * kLanes; j < lanes_end; j += kLanes)
        store(wi + j, load(wi + j) / piv);
      wi[i] = piv;
      for (int r = i + 1; r < i1; ++r)
        take_one(W + static_cast<std::ptrdiff_t>(r) * ld, wi, wi[r], r / kLanes * kLanes,
                 lanes_end);
    }
    if (failed != 0 || i1 == n) break;
    const double* w0 = W + static_cast<std::ptrdiff_t>(i0) * ld;
    const double* w1 = w0 + ld;
    const double* w2 = w1 + ld;
    const double* w3 = w2 + ld;
    if (i1 - i0 == 4) {
      for (int r = i1; r < n; ++r)
        take_four(W + static_cast<std::ptrdiff_t>(r) * ld, w0, w1, w2, w3, w0[r], w1[r], w2[r],
                  w3[r], r / kLanes * kLanes, lanes_end);
    }
  }
  for (int j = 0; j < n; ++j) {
    double* col = R + static_cast<std::ptrdiff_t>(j) * n;
    for (int i = 0; i <= j; ++i) col[i] = W[static_cast<std::ptrdiff_t>(i) * ld + j];
    for (int i = j + 1; i < n; ++i) col[i] = 0.0;
  }
  return failed;
}

// Ki = R^-1 R^-T of a small factor (n <= corvane::kSmallOrder), gp_inverse's
// arithmetic: Z = R^-T I by rows in P (row k at P[k * ld], ld = n rounded up
// to 32, lane r column r of Z), right-looking as cholesky_small is, each
// entry's products taken off in increasing k. Lane r of row i is 0 for r > i:
// a row's terms are taken only on the vectors that reach its diagonal, the
// others being products with those zeros, taken off entries that are still
// their first value. Then Ki[i,j] (i <= j) = the sum of Z[k,i] Z[k,j] from
// +0 in increasing k from k = j (the terms before are products with
// Z[k,j] = 0), mirrored below the diagonal.
void inverse_small(const double* R, int n, double* P, double* Ki) {
  const int ld = (n + 31) / 32 * 32;
  for (int i = 0; i < n; ++i) {
    double* pi = P + static_cast<std::ptrdiff_t>(i) * ld;
    for (int r = 0; r < ld; ++r) pi[r] = r == i ? 1.0 : 0.0;
  }
  // By panels of four rows, as cholesky_small: the panel's rows made final
  // among themselves, then every row below takes their four terms in one
  // pass, each on the vectors that reach the term's own row.
  for (int i0 = 0; i0 < n; i0 += 4) {
    const int i1 = n - i0 < 4 ? n : i0 + 4;
    for (int i = i0; i < i1; ++i) {
      double* pi = P + static_cast<std::ptrdiff_t>(i) * ld;
      const double piv = R[i + static_cast<std::ptrdiff_t>(i) * n];
      const int ve = i / kLanes * kLanes + kLanes;
      for (int r = 0; r < ve; r += kLanes) store(pi + r, load(pi + r) / piv);
      for (int q = i + 1; q < i1; ++q)
        take_one(P + static_cast<std::ptrdiff_t>(q) * ld, pi,
                 R[i + static_cast<std::ptrdiff_t>(q) * n], 0, ve);
    }
    if (i1 == n) break;
    const double* p0 = P + static_cast<std::ptrdiff_t>(i0) * ld;
    const double* p1 = p0 + ld;
    const double* p2 = p1 + ld;
    const double* p3 = p2 + ld;
    // Lanes r < e0 take all four terms; the vector of rows i0 + 1 .. i0 + 3
    // that lies past i0's (if any) takes only theirs.
    const int e0 = i0 / kLanes * kLanes + kLanes;
    for (int q = i1; q < n; ++q) {
      const double* Rq = R + static_cast<std::ptrdiff_t>(q) * n;
      const double a0 = Rq[i0], a1 = Rq[i0 + 1], a2 = Rq[i0 + 2], a3 = Rq[i0 + 3];
      double* pq = P + static_cast<std::ptrdiff_t>(q) * ld;
      take_four(pq, p0, p1, p2, p3, a0, a1, a2, a3, 0, e0);
      for (int i = i0 + 1; i < i1; ++i) {
        const int ve = i / kLanes * kLanes + kLanes;
        if (ve <= e0) continue;
        take_one(pq, P + static_cast<std::ptrdiff_t>(i) * ld, Rq[i], e0, ve);
      }
    }
  }
  // Ki by tiles of four columns j0 .. j0 + 3 and two vectors of rows: each
  // P_k's two vectors meet the four columns' entries of row k. The tile's
  // sums start at k = j0: for a later column j, the terms k < j are
  // products with Z[k,j] = 0, added to a sum that is still +0.
  alignas(64) double buf[2 * kLanes * 4];
  for (int j0 = 0; j0 < n; j0 += 4) {
    const int nj = n - j0 < 4 ? n - j0 : 4;
    const int jl = j0 + nj - 1;                             // the tile's last column
    const int ve = jl / kLanes * kLanes + kLanes;           // the vectors holding rows i <= jl
    for (int r0 = 0; r0 < ve; r0 += 2 * kLanes) {
      V s00 = V{} + 0.0, s01 = s00, s02 = s00, s03 = s00;
      V s10 = s00, s11 = s00, s12 = s00, s13 = s00;
      for (int k = j0; k < n; ++k) {
        const double* pk = P + static_cast<std::ptrdiff_t>(k) * ld;
        const V a0 = load(pk + r0), a1 = load(pk + r0 + kLanes);
        const double z0 = pk[j0], z1 = pk[j0 + 1], z2 = pk[j0 + 2], z3 = pk[j0 + 3];
#define CORVANE_ZZ(v, c)      \
  {                           \
    V p = a##v * z##c;        \
    CORVANE_KEEP(p);          \
    s##v##c = s##v##c + p;    \
  }
        CORVANE_ZZ(0, 0) CORVANE_ZZ(1, 0) CORVANE_ZZ(0, 1) CORVANE_ZZ(1, 1)
        CORVANE_ZZ(0, 2) CORVANE_ZZ(1, 2) CORVANE_ZZ(0, 3) CORVANE_ZZ(1, 3)
#undef CORVANE_ZZ
      }
      store(buf, s00);
      store(buf + kLanes, s10);
      store(buf + 2 * kLanes, s01);
      store(buf + 3 * kLanes, s11);
      store(buf + 4 * kLanes, s02);
      store(buf + 5 * kLanes, s12);
      store(buf + 6 * kLanes, s03);
      store(buf + 7 * kLanes, s13);
      for (int c = 0; c < nj; ++c) {
        const int j = j0 + c;
        const double* col = buf + c * 2 * kLanes;
        const int last = r0 + 2 * kLanes - 1 < j ? r0 + 2 * kLanes - 1 : j;
        for (int i = r0; i <= last; ++i) {
          Ki[i + static_cast<std::ptrdiff_t>(j) * n] = col[i - r0];
          Ki[j + static_cast<std::ptrdiff_t>(i) * n] = col[i - r0];
        }
      }
    }
  }
}

const corvane::AlgebraOps kAlgebraOps = {kRows,          kCols,         product,
                                         solve_packed,   sum_squares,   column,
                                         correlations,   gradient_column, finish_row,
                                         cholesky_small, inverse_small};

#undef CORVANE_ACOLS
#undef CORVANE_ACOL_LIST
#undef CORVANE_ATILE

}  // namespace
