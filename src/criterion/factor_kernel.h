// The body of the factor route's kernel (see criterion/factor.h), included by
// one translation unit per instruction set, everything with internal linkage.
// Points occupy the lanes of a vector: each lane sees exactly the scalar
// operations written here, so every sum is one sequential sum per point.
//
// The solve V = R^-T K for a block of points is left-looking: the rows of
// R^T (the columns of R, contiguous) go in groups of mc rows; a group's
// partial sums over the columns left of it are formed panel of kc columns
// by panel, by a register-blocked micro-kernel (mr rows of R^T against nrv
// vectors of points), continue over the group's own columns left of each
// sliver of mr rows, and end with the sliver's triangle, one row at a time.
// Each sum stays one sum from +0 in increasing column.
//
// The includes it needs come before any target pragma of the includer,
// exp/exp.h among them; only exp/exp_lanes.h comes inside.

#ifndef CORVANE_FPSTRICT_H
#error "fpstrict.h must be the first include of a file that includes this one"
#endif

namespace {

#ifndef CORVANE_FACTOR_LANES
#define CORVANE_FACTOR_LANES 2
#endif
constexpr int kL = CORVANE_FACTOR_LANES;

// The micro-kernel's tile, as the Ki kernel's: 8 x 3 with AVX-512's 32
// registers, 4 x 2 with the 16 of AVX2 and SSE2.
#if CORVANE_FACTOR_LANES >= 8
constexpr int kMR = 8;
constexpr int kNRV = 3;
#define CORVANE_FTILE_ROWS(F) F(0) F(1) F(2) F(3) F(4) F(5) F(6) F(7)
#define CORVANE_FTILE_HALF(F) F(0) F(1) F(2) F(3)
#define CORVANE_FTILE_VECS(F, r) F(r, 0) F(r, 1) F(r, 2)
#else
constexpr int kMR = 4;
constexpr int kNRV = 2;
#define CORVANE_FTILE_ROWS(F) F(0) F(1) F(2) F(3)
#define CORVANE_FTILE_HALF(F) F(0) F(1)
#define CORVANE_FTILE_VECS(F, r) F(r, 0) F(r, 1)
#endif
// Where the triangle takes the next sliver's exps (see micro_solve): with
// the 16 registers of AVX2 and SSE2, in its second half (measured faster on
// AVX2 at 64 design points; one row in each of its rows measured faster on
// AVX-512).
#if CORVANE_FACTOR_LANES >= 8
constexpr bool kLateExps = false;
#else
constexpr bool kLateExps = true;
#endif
constexpr int kMC = 96;   // rows of R^T per group
constexpr int kKC = 256;  // columns per panel
constexpr int kRC = 32;   // reference points per pass of the reduction

typedef double Lanes __attribute__((vector_size(kL * sizeof(double)), may_alias));
typedef long long LaneBits __attribute__((vector_size(kL * sizeof(double))));
typedef unsigned long long LaneWords __attribute__((vector_size(kL * sizeof(double))));

// The library's own exp over count vectors of v, in vector registers, from
// this copy's own own_exp_lanes, compiled for its instruction set (the
// array form of exp/exp.h is compiled for the baseline only).
#include "exp/exp_lanes.h"

inline void own_exp_all(Lanes* v, int count) {
  for (int i = 0; i < count; ++i) own_exp_lanes<Lanes, LaneWords>(v[i]);
}

inline Lanes* lanes(double* p) { return reinterpret_cast<Lanes*>(p); }
inline const Lanes* lanes(const double* p) { return reinterpret_cast<const Lanes*>(p); }

// acc = acc + a * b, the product rounded on its own.
template <class U>
inline void add_product(Lanes& acc, const U& a, const Lanes& b) {
  Lanes p = a * b;
  CORVANE_KEEP(p);
  acc = acc + p;
}

// The coordinates of `vecs` vectors of points from `first` on, vector by
// vector and within it coordinate by coordinate; lanes past point last
// repeat it (their values are never stored).
inline void load_points(const double* P, int m, int first, int last, int vecs, Lanes* xt) {
  for (int v = 0; v < vecs; ++v)
    for (int c = 0; c < m; ++c)
      for (int l = 0; l < kL; ++l) {
        const int i = first + v * kL + l;
        xt[v * m + c][l] = P[static_cast<std::size_t>(i < last ? i : last) * m + c];
      }
}

// The same from the candidates of f by column (f.cand_by_column): candidate
// i's coordinate c at P[c * nc + i], divided by f.cand_root[c] where given
// (one rounded division per value, as the host's copy makes it).
inline void load_columns(const corvane::Factor& f, const double* P, int first, int last,
                         int vecs, Lanes* xt) {
  const int m = f.m;
  const std::size_t nc = static_cast<std::size_t>(f.nc);
  for (int v = 0; v < vecs; ++v) {
    const int i0 = first + v * kL;
    for (int c = 0; c < m; ++c) {
      const double* col = P + static_cast<std::size_t>(c) * nc;
      Lanes x;
      if (i0 + kL - 1 <= last) {
        __builtin_memcpy(&x, col + i0, sizeof(Lanes));
      } else {
        for (int l = 0; l < kL; ++l) x[l] = col[i0 + l < last ? i0 + l : last];
      }
      xt[v * m + c] = f.cand_root == nullptr ? x : x / f.cand_root[c];
    }
  }
}

// out[j * vecs + v] for j < rows, v < vecs: the correlation of the vector of
// points xt + v * m with point j of Y (row-major), in f's family, with the
// library's own exp. With one range per input the coordinates come scaled
// and the range is 1, and the division by it (exact: x / 1 is x) is left
// out: Unit says so.
// The factor and the exponent of one correlation, accumulated over the
// coordinates c in increasing order from pr = 1 and s = +0: pr = pr * g(x)
// and s = s + x, with x = |x0 - yc| (divided by root unless Unit). First
// (c = 0) sets pr = g(x) and s = x, the same values: 1 * g is g, and +0 + x
// is x for every x but -0, which x, without its sign, never is.
template <int F, bool Unit, bool First = false>
inline void matern_step(Lanes& s, Lanes& pr, const Lanes& x0, double yc, double root) {
  const Lanes t = x0 - yc;
  const Lanes a = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(t) & 0x7fffffffffffffffLL);
  const Lanes x = Unit ? a : a / root;
  s = First ? x : s + x;
  Lanes g = Lanes{} + 1.0;
  if (F == CORVANE_MATERN5_2) {
    Lanes h = Lanes{} + corvane::kSqrt5;
    add_product(h, corvane::kFiveThirds, x);
    add_product(g, x, h);
  } else {
    add_product(g, corvane::kSqrt3, x);
  }
  pr = First ? g : pr * g;
}

// s = s + t * t, the product rounded on its own; First (the sum's first
// term) sets s = t * t, what +0 + t * t is, since t * t is never -0.
template <bool First = false>
inline void square_step(Lanes& s, const Lanes& t) {
  Lanes p = t * t;
  CORVANE_KEEP(p);
  s = First ? p : s + p;
}

// 0 - x for x >= +0 (or +inf), as the exp takes it: the sign bit set, a
// logical operation in place of a subtraction on the adders. The two differ
// only at x = +0 (0 - x is +0, the sign bit gives -0), and the own exp gives
// exp(-0) and exp(+0) the same bits (its reduction takes either to r = +-0
// and the same table entry, and r enters its sum only through r * r and a
// product added to a nonzero term): the correlations keep their bits.
inline Lanes negated(const Lanes& x) {
  return reinterpret_cast<Lanes>(reinterpret_cast<LaneWords>(x) ^ 0x8000000000000000ULL);
}

template <int F>
inline void matern_exponent(Lanes& out, const Lanes& s) {
  Lanes q = (F == CORVANE_MATERN5_2 ? corvane::kSqrt5 : corvane::kSqrt3) * s;
  CORVANE_KEEP(q);
  out = negated(q);
}

// out[j * vecs + v] for j < rows, v < vecs: the correlation of the vector of
// points xt + v * m with point j of Y (row-major), in f's family, with the
// library's own exp. With one range per input the coordinates come scaled
// and the range is 1, and the division by it (exact: x / 1 is x) is left
// out: Unit says so. The factors wait in a small buffer while the exps of
// their chunk of rows are taken; a panel's kNRV vectors go four points of Y
// at a time, coordinate by coordinate, with 4 x kNRV independent sums and
// products in named registers, each in its own order.
#define CORVANE_GROWS(F) F(0) F(1) F(2) F(3)
// Every coordinate c of the four points of Y at y against the panel's kNRV
// vectors: the first with First (each sum and product starting from its
// term), then the rest; CORVANE_TERM(r, v) adds one term, defined where
// this is used.
#define CORVANE_X(r, v) const Lanes x##v = xt[v * m + c];
#define CORVANE_ROW(r)                  \
  {                                     \
    const double yc = y[r * m + c];     \
    CORVANE_FTILE_VECS(CORVANE_TERM, r) \
  }
#define CORVANE_COORD                \
  {                                  \
    CORVANE_FTILE_VECS(CORVANE_X, 0) \
    CORVANE_GROWS(CORVANE_ROW)       \
  }
#define CORVANE_COORDS                 \
  if (m > 0) {                         \
    constexpr bool First = true;       \
    const int c = 0;                   \
    CORVANE_COORD                      \
  }                                    \
  for (int c = 1; c < m; ++c) {        \
    constexpr bool First = false;      \
    CORVANE_COORD                      \
  }
// With factors, the exps are left to the caller: out holds the exponents
// and factors[j * vecs + v] the factors (finish() completes them).
template <int F, bool Unit>
inline void matern_rows(Lanes* out, const Lanes* xt, int vecs, const double* Y, int rows,
                        const corvane::Factor& f, double root, Lanes* factors = nullptr) {
  constexpr int kChunkRows = 16;
  Lanes buffer[kChunkRows * kNRV];
  Lanes* const poly = factors != nullptr ? factors : buffer;
  const int m = f.m;
  // Rows per chunk, so that the factors of a chunk fit the buffer.
  const int chunk = factors != nullptr          ? rows
                    : vecs <= kNRV             ? kChunkRows
                    : vecs >= kChunkRows * kNRV ? 1
                                               : kChunkRows * kNRV / vecs;
  for (int j0 = 0; j0 < rows; j0 += chunk) {
    const int j1 = rows - j0 < chunk ? rows : j0 + chunk;
    int j = j0;
    if (vecs == kNRV) {
      for (; j + 4 <= j1; j += 4) {
        const double* y = Y + static_cast<std::size_t>(j) * m;
#define CORVANE_ZERO(r, v) Lanes s##r##v = {}, p##r##v = Lanes{} + 1.0;
#define CORVANE_ZERO_ROW(r) CORVANE_FTILE_VECS(CORVANE_ZERO, r)
        CORVANE_GROWS(CORVANE_ZERO_ROW)
#undef CORVANE_ZERO_ROW
#undef CORVANE_ZERO
#define CORVANE_TERM(r, v) matern_step<F, Unit, First>(s##r##v, p##r##v, x##v, yc, root);
        CORVANE_COORDS
#undef CORVANE_TERM
#define CORVANE_OUT(r, v)                                  \
  matern_exponent<F>(out[(j + r) * kNRV + v], s##r##v);    \
  poly[(j - j0 + r) * kNRV + v] = p##r##v;
#define CORVANE_OUT_ROW(r) CORVANE_FTILE_VECS(CORVANE_OUT, r)
        CORVANE_GROWS(CORVANE_OUT_ROW)
#undef CORVANE_OUT_ROW
#undef CORVANE_OUT
      }
    }
    for (; j < j1; ++j) {
      const double* y = Y + static_cast<std::size_t>(j) * m;
      for (int v = 0; v < vecs; ++v) {
        const Lanes* x0 = xt + v * m;
        Lanes s = {};
        Lanes pr = Lanes{} + 1.0;
        if (m > 0) matern_step<F, Unit, true>(s, pr, x0[0], y[0], root);
        for (int c = 1; c < m; ++c) matern_step<F, Unit>(s, pr, x0[c], y[c], root);
        matern_exponent<F>(out[j * vecs + v], s);
        poly[(j - j0) * vecs + v] = pr;
      }
    }
    if (factors != nullptr) continue;
    const int e0 = j0 * vecs, count = (j1 - j0) * vecs;
    own_exp_all(out + e0, count);
    for (int e = 0; e < count; ++e) out[e0 + e] = poly[e] * out[e0 + e];
  }
}

// The Gaussian family's exponents, 0 - s / d (0 - s when unit), s the
// squared distance from the vector of points xt + v * m to point j of Y,
// summed from +0 in increasing coordinate. A panel's kNRV vectors go four
// points of Y at a time, coordinate by coordinate, so that 4 x kNRV
// independent sums are in flight in named registers, each in its own order.
inline void gauss_rows(Lanes* out, const Lanes* xt, int vecs, const double* Y, int rows, int m,
                       bool unit, double d) {
  int j = 0;
  if (vecs == kNRV) {
    for (; j + 4 <= rows; j += 4) {
      const double* y = Y + static_cast<std::size_t>(j) * m;
#define CORVANE_ZERO(r, v) Lanes s##r##v = {};
#define CORVANE_ZERO_ROW(r) CORVANE_FTILE_VECS(CORVANE_ZERO, r)
      CORVANE_GROWS(CORVANE_ZERO_ROW)
#undef CORVANE_ZERO_ROW
#undef CORVANE_ZERO
#define CORVANE_TERM(r, v) square_step<First>(s##r##v, x##v - yc);
      CORVANE_COORDS
#undef CORVANE_TERM
#define CORVANE_OUT(r, v) out[(j + r) * kNRV + v] = negated(unit ? s##r##v : s##r##v / d);
#define CORVANE_OUT_ROW(r) CORVANE_FTILE_VECS(CORVANE_OUT, r)
      CORVANE_GROWS(CORVANE_OUT_ROW)
#undef CORVANE_OUT_ROW
#undef CORVANE_OUT
    }
  }
  for (; j < rows; ++j) {
    const double* y = Y + static_cast<std::size_t>(j) * m;
    for (int v = 0; v < vecs; ++v) {
      const Lanes* x0 = xt + v * m;
      Lanes s = {};
      if (m > 0) square_step<true>(s, x0[0] - y[0]);
      for (int c = 1; c < m; ++c) square_step(s, x0[c] - y[c]);
      out[j * vecs + v] = negated(unit ? s : s / d);
    }
  }
}
#undef CORVANE_COORDS
#undef CORVANE_COORD
#undef CORVANE_ROW
#undef CORVANE_X
#undef CORVANE_GROWS

inline void correlate(Lanes* out, const Lanes* xt, int vecs, const double* Y, int rows,
                      const corvane::Factor& f) {
  if (rows <= 0) return;
  const double root = std::sqrt(f.d);
  const bool unit = f.d == 1.0;
  if (f.family == CORVANE_MATERN5_2) {
    if (unit)
      matern_rows<CORVANE_MATERN5_2, true>(out, xt, vecs, Y, rows, f, root);
    else
      matern_rows<CORVANE_MATERN5_2, false>(out, xt, vecs, Y, rows, f, root);
  } else if (f.family == CORVANE_MATERN3_2) {
    if (unit)
      matern_rows<CORVANE_MATERN3_2, true>(out, xt, vecs, Y, rows, f, root);
    else
      matern_rows<CORVANE_MATERN3_2, false>(out, xt, vecs, Y, rows, f, root);
  } else {
    gauss_rows(out, xt, vecs, Y, rows, f.m, unit, f.d);
    own_exp_all(out, rows * vecs);
  }
}

// What correlate() writes, but for the exps: out holds the exponents, and
// for the Matern families factors the factors that multiply their exps.
inline void correlate_args(Lanes* out, Lanes* factors, const Lanes* xt, int vecs,
                           const double* Y, int rows, const corvane::Factor& f) {
  if (rows <= 0) return;
  const double root = std::sqrt(f.d);
  const bool unit = f.d == 1.0;
  if (f.family == CORVANE_MATERN5_2) {
    if (unit)
      matern_rows<CORVANE_MATERN5_2, true>(out, xt, vecs, Y, rows, f, root, factors);
    else
      matern_rows<CORVANE_MATERN5_2, false>(out, xt, vecs, Y, rows, f, root, factors);
  } else if (f.family == CORVANE_MATERN3_2) {
    if (unit)
      matern_rows<CORVANE_MATERN3_2, true>(out, xt, vecs, Y, rows, f, root, factors);
    else
      matern_rows<CORVANE_MATERN3_2, false>(out, xt, vecs, Y, rows, f, root, factors);
  } else {
    gauss_rows(out, xt, vecs, Y, rows, f.m, unit, f.d);
  }
}

// The correlations of count vectors that correlate_args() left: out = exp(out),
// times the factor where there are factors (null: the Gaussian family).
inline void finish(Lanes* out, const Lanes* factors, int count) {
  for (int e = 0; e < count; ++e) {
    own_exp_lanes<Lanes, LaneWords>(out[e]);
    if (factors != nullptr) out[e] = factors[e] * out[e];
  }
}

// finish() for count vectors from out[0] on, but for the vectors where some
// lane needs the exp's special cases: those are left as they were, and bit
// `bit + e` of pending is set for vector e, for finish() to take afterwards.
inline void finish_kept(Lanes* out, const Lanes* factors, int count, unsigned& pending,
                        int bit) {
  for (int e = 0; e < count; ++e) {
    if (!own_exp_lanes_kept<Lanes, LaneWords>(out[e]))
      pending |= 1u << (bit + e);
    else if (factors != nullptr)
      out[e] = factors[e] * out[e];
  }
}

// Where the micro-kernel finds row r, column j of its mr rows: packed
// slivers, or the columns of R themselves (R^T's rows).
struct Packed {
  const double* a;
  double at(int r, int j) const { return a[j * kMR + r]; }
};
struct Cols {
  const double* p[kMR];
  double at(int r, int j) const { return p[r][j]; }
};

// The tile's sums c<r><v> in named registers: from C (or +0 with Fresh), then
// sum over j < kc of A(r, j) * B[j][v] in increasing j; B is left at row kc.
// The body of micro and micro_solve.
#define CORVANE_TILE_LOAD(r, v) Lanes c##r##v = Fresh ? Lanes{} : C[r * kNRV + v];
#define CORVANE_TILE_LOAD_ROW(r) CORVANE_FTILE_VECS(CORVANE_TILE_LOAD, r)
#define CORVANE_TILE_COLUMN(r, v) const Lanes b##v = B[v];
#define CORVANE_TILE_PRODUCT(r, v) add_product(c##r##v, x, b##v);
#define CORVANE_TILE_STEP(r)                    \
  {                                             \
    const double x = a.at(r, j);                \
    CORVANE_FTILE_VECS(CORVANE_TILE_PRODUCT, r) \
  }
#define CORVANE_TILE_SUMS_OF(ROWS)                     \
  ROWS(CORVANE_TILE_LOAD_ROW)                          \
  for (int j = 0; j < kc; ++j) {                       \
    CORVANE_FTILE_VECS(CORVANE_TILE_COLUMN, 0)         \
    ROWS(CORVANE_TILE_STEP)                            \
    B += kNRV;                                         \
  }
#define CORVANE_TILE_SUMS CORVANE_TILE_SUMS_OF(CORVANE_FTILE_ROWS)

// C[r][v] += sum over j < kc of A(r, j) * B[j][v], each sum continued from the
// value in C in increasing j; with Fresh, C[r][v] = the sum from +0 (what C
// holds on entry is not read).
template <bool Fresh = false, class Source>
inline void micro(Lanes* C, const Source a, const Lanes* B, int kc) {
  CORVANE_TILE_SUMS
#define CORVANE_STORE(r, v) C[r * kNRV + v] = c##r##v;
#define CORVANE_STORE_ROW(r) CORVANE_FTILE_VECS(CORVANE_STORE, r)
  CORVANE_FTILE_ROWS(CORVANE_STORE_ROW)
}

// micro for the first kMR / 2 rows only, the same sums in the same order;
// C's other rows are left as they are. For a last sliver of reference
// points that is no more than half full.
template <bool Fresh = false, class Source>
inline void micro_half(Lanes* C, const Source a, const Lanes* B, int kc) {
  CORVANE_TILE_SUMS_OF(CORVANE_FTILE_HALF)
  CORVANE_FTILE_HALF(CORVANE_STORE_ROW)
#undef CORVANE_STORE_ROW
#undef CORVANE_STORE
}

// One full sliver of the solve for one panel, its partial sums kept in
// registers from the products to the quotients: with a the sliver's columns
// of R from row ic on (columns(f, i0, ..., ic)) and B the panel's rows from
// ic on, the sums over the kc = i0 - ic rows before the sliver (continued
// from C, or from +0 with Fresh), then row by row the sliver's triangle, r
// = 0 .. kMR - 1 in turn: acc += R(i0 + k, i0 + r) * V[i0 + k] for k < r in
// increasing k, and V[i0 + r] = (V[i0 + r] - acc) / R(i0 + r, i0 + r) (the
// panel's correlations there on entry). The same operations in the same
// order as micro into C and the triangle after it. After the quotients of
// row r, row r of the next sliver (next, nextf: its correlations' exponents
// and factors, as finish() takes them; rows past `ahead` are not touched)
// gets its exps: independent work that keeps the units busy while the
// divisions of the triangle's chain are in flight. With kLateExps, the rows
// of the triangle's second half, r >= kMR / 2, take two rows of the next
// sliver each, 2 (r - kMR / 2) and the one after, instead: there few of the
// tile's sums are still live, and the exp's constants and temporaries find
// registers without spilling them.
template <bool Fresh>
inline void micro_solve(const Lanes* C, const Cols a, const Lanes* B, int kc, Lanes* next,
                        const Lanes* nextf, int ahead) {
  CORVANE_TILE_SUMS
  // B is at row i0 now, where the sliver's quotients go.
  Lanes* V = const_cast<Lanes*>(B);
#define CORVANE_TRI_ADD(r, v) add_product(c##r##v, col[k], V[k * kNRV + v]);
#define CORVANE_TRI_DIV(r, v) V[r * kNRV + v] = (V[r * kNRV + v] - c##r##v) / col[r];
#define CORVANE_TRI(r)                                                               \
  {                                                                                  \
    const double* col = a.p[r] + kc;                                                 \
    for (int k = 0; k < r; ++k) {                                                    \
      CORVANE_FTILE_VECS(CORVANE_TRI_ADD, r)                                         \
    }                                                                                \
    CORVANE_FTILE_VECS(CORVANE_TRI_DIV, r)                                           \
    if (!kLateExps) {                                                                \
      if (r < ahead)                                                                 \
        finish_kept(next + r * kNRV, nextf != nullptr ? nextf + r * kNRV : nullptr,  \
                    kNRV, pending, r * kNRV);                                        \
    } else if (r >= kMR / 2) {                                                       \
      const int e = 2 * (r - kMR / 2);                                               \
      const int rows = ahead - e < 2 ? ahead - e : 2;                                \
      if (rows > 0)                                                                  \
        finish_kept(next + e * kNRV, nextf != nullptr ? nextf + e * kNRV : nullptr,  \
                    rows * kNRV, pending, e * kNRV);                                 \
    }                                                                                \
  }
  // pending: the next sliver's vectors with a lane in the exp's special
  // cases (finish_kept), taken once the triangle is done and no sum is live.
  unsigned pending = 0;
  CORVANE_FTILE_ROWS(CORVANE_TRI)
  if (pending != 0)
    for (int e = 0; e < kMR * kNRV; ++e)
      if ((pending >> e) & 1u) finish(next + e, nextf != nullptr ? nextf + e : nullptr, 1);
#undef CORVANE_TRI
#undef CORVANE_TRI_DIV
#undef CORVANE_TRI_ADD
}

// The columns i0 + r (r < kMR) of R from row j0 on; rows past `last` repeat
// column last, whose sums are never read.
inline Cols columns(const corvane::Factor& f, int i0, int last, int j0) {
  Cols a;
  const std::size_t n = static_cast<std::size_t>(f.n);
  for (int r = 0; r < kMR; ++r) {
    const int i = i0 + r < last ? i0 + r : last;
    a.p[r] = f.R + static_cast<std::size_t>(i) * n + j0;
  }
  return a;
}

// Up to corvane::kFactorDeferRows design points, the correlations go into
// V as their exponents (and, for the Matern families, their factors into
// Fd, laid out as V); the first sliver's rows get their exps at once, every
// later sliver's in the triangle of the one before it (micro_solve), which
// is full since only the last sliver can be short. Beyond, where the
// products outweigh the triangles, they are formed whole at once and Fd is
// not read.
bool solve(const corvane::Factor& f, const double* P, int first, int count, double* Vd,
           double* Cd, double* xtd, double* Fd, double* muid, const corvane::Poll& poll) {
  const int n = f.n, m = f.m;
  const int per = kL * kNRV;
  const int panels = (count + per - 1) / per;
  const std::size_t nn = static_cast<std::size_t>(n);
  Lanes* V = lanes(Vd);
  Lanes* C = lanes(Cd);
  Lanes* xt = lanes(xtd);
  const bool defer = n <= corvane::kFactorDeferRows;
  Lanes* const Fv = f.family == CORVANE_GAUSS || !defer ? nullptr : lanes(Fd);
  const int last = first + count - 1;
  const int head = n < kMR ? n : kMR;
  // The candidates by column, where f says so (P is f.Ucand then; the
  // reference points are always by row).
  const bool by_column = f.cand_by_column && P == f.Ucand;
  for (int q = 0; q < panels; ++q) {
    if (by_column)
      load_columns(f, P, first + q * per, last, kNRV, xt + q * kNRV * m);
    else
      load_points(P, m, first + q * per, last, kNRV, xt + q * kNRV * m);
    if (!defer) {
      correlate(V + q * nn * kNRV, xt + q * kNRV * m, kNRV, f.U, n, f);
      continue;
    }
    Lanes* Fq = Fv != nullptr ? Fv + q * nn * kNRV : nullptr;
    correlate_args(V + q * nn * kNRV, Fq, xt + q * kNRV * m, kNRV, f.U, n, f);
    finish(V + q * nn * kNRV, Fq, head * kNRV);
  }
  if (!poll.go_on(poll.data)) return false;
  for (int ic = 0; ic < n; ic += kMC) {
    const int rows = n - ic < kMC ? n - ic : kMC;
    const int slivers = (rows + kMR - 1) / kMR;
    const int top = ic + rows - 1;
    // The partial sums start from +0: the first panel of columns (or, in the
    // first group, the group's own columns) sets them rather than adding to
    // them; the first sliver of the first group has none to add.
    for (int pc = 0; pc < ic; pc += kKC) {
      const int kc = ic - pc < kKC ? ic - pc : kKC;
      for (int s = 0; s < slivers; ++s) {
        const Cols a = columns(f, ic + s * kMR, top, pc);
        for (int q = 0; q < panels; ++q) {
          Lanes* Cs = C + (static_cast<std::size_t>(q) * kMC + s * kMR) * kNRV;
          if (pc == 0)
            micro<true>(Cs, a, V + (q * nn + pc) * kNRV, kc);
          else
            micro(Cs, a, V + (q * nn + pc) * kNRV, kc);
        }
      }
    }
    for (int s = 0; s < slivers; ++s) {
      const int i0 = ic + s * kMR;
      const int cnt = n - i0 < kMR ? n - i0 : kMR;
      if (cnt == kMR) {
        // A full sliver: panel by panel, its sums in registers throughout.
        const Cols a = columns(f, i0, top, ic);
        const int ahead = !defer ? 0 : n - (i0 + kMR) < kMR ? n - (i0 + kMR) : kMR;
        for (int q = 0; q < panels; ++q) {
          const Lanes* Cs = C + (static_cast<std::size_t>(q) * kMC + s * kMR) * kNRV;
          const Lanes* B = V + (q * nn + ic) * kNRV;
          const std::size_t at = (q * nn + i0 + kMR) * kNRV;
          Lanes* next = V + at;
          const Lanes* nextf = Fv != nullptr ? Fv + at : nullptr;
          if (ic == 0)
            micro_solve<true>(Cs, a, B, i0 - ic, next, nextf, ahead);
          else
            micro_solve<false>(Cs, a, B, i0 - ic, next, nextf, ahead);
        }
        continue;
      }
      if (s > 0) {
        const Cols a = columns(f, i0, top, ic);
        for (int q = 0; q < panels; ++q) {
          Lanes* Cs = C + (static_cast<std::size_t>(q) * kMC + s * kMR) * kNRV;
          if (ic == 0)
            micro<true>(Cs, a, V + (q * nn + ic) * kNRV, i0 - ic);
          else
            micro(Cs, a, V + (q * nn + ic) * kNRV, i0 - ic);
        }
      }
      // The sliver's triangle, row by row; the panels' rows are independent,
      // so they go side by side and their divisions overlap.
      for (int r = 0; r < cnt; ++r) {
        const int i = i0 + r;
        const double* col = f.R + static_cast<std::size_t>(i) * nn;
        for (int q = 0; q < panels; ++q) {
          Lanes* Vq = V + q * nn * kNRV;
          const Lanes* Cs = C + (static_cast<std::size_t>(q) * kMC + s * kMR) * kNRV;
          for (int v = 0; v < kNRV; ++v) {
            Lanes acc = ic == 0 && s == 0 ? Lanes{} : Cs[r * kNRV + v];
            for (int j = i0; j < i; ++j) add_product(acc, col[j], Vq[j * kNRV + v]);
            Vq[i * kNRV + v] = (Vq[i * kNRV + v] - acc) / col[i];
          }
        }
      }
    }
    if (!poll.go_on(poll.data)) return false;
  }
  if (muid != nullptr) {
    Lanes* mui = lanes(muid);
    // v'v, each a chain of n sums: two panels' vectors go side by side, row
    // by row, so that 2 kNRV chains are in flight, each in its own order.
    Lanes vv[2 * kNRV];
    for (int q = 0; q < panels; q += 2) {
      const int pair = panels - q < 2 ? 1 : 2;
      const Lanes* V0 = V + q * nn * kNRV;
      const Lanes* V1 = pair == 2 ? V0 + nn * kNRV : V0;
#define CORVANE_VV_ZERO(r, v) Lanes s0##v = {}, s1##v = {};
      CORVANE_FTILE_VECS(CORVANE_VV_ZERO, 0)
#undef CORVANE_VV_ZERO
      for (int j = 0; j < n; ++j) {
#define CORVANE_VV_ADD(r, v)                                          \
  add_product(s0##v, V0[j * kNRV + v], V0[j * kNRV + v]);             \
  add_product(s1##v, V1[j * kNRV + v], V1[j * kNRV + v]);
        CORVANE_FTILE_VECS(CORVANE_VV_ADD, 0)
#undef CORVANE_VV_ADD
      }
#define CORVANE_VV_OUT(r, v) vv[v] = s0##v, vv[kNRV + v] = s1##v;
      CORVANE_FTILE_VECS(CORVANE_VV_OUT, 0)
#undef CORVANE_VV_OUT
      for (int e = 0; e < pair * kNRV; ++e) {
        const int qq = q + e / kNRV, v = e % kNRV;
        const Lanes s = vv[e];
        if (f.cand_nug == nullptr) {
          mui[qq * kNRV + v] = (f.nug + 1.0) - s;
        } else {
          // Each lane its candidate's own nugget; lanes past the block's end
          // repeat its last candidate's (their values are never stored).
          Lanes g;
          for (int l = 0; l < kL; ++l) {
            const int i = first + qq * per + v * kL + l;
            g[l] = f.cand_nug[i < last ? i : last];
          }
          mui[qq * kNRV + v] = (g + 1.0) - s;
        }
      }
    }
  }
  return true;
}

// t^p: 1 for p = 0, else t * t * ... * t from the left.
inline Lanes power(const Lanes& t, int p) {
  Lanes r = Lanes{} + 1.0;
  if (p > 0) r = t;
  for (int k = 1; k < p; ++k) r = r * t;
  return r;
}

bool reduce(const corvane::Factor& f, const double* kp, const double* vr, bool clamp,
            int first, int count, const double* Vd, const double* muid, const double* xtd,
            double* Sd, double* Td, double* sumd, double* alc, const corvane::Poll& poll) {
  const int n = f.n, nr = f.nr, m = f.m;
  const int per = kL * kNRV;
  const int panels = (count + per - 1) / per;
  const std::size_t nn = static_cast<std::size_t>(n);
  const Lanes* V = lanes(Vd);
  const Lanes* mui = lanes(muid);
  const Lanes* xt = lanes(xtd);
  Lanes* S = lanes(Sd);
  Lanes* T = lanes(Td);
  Lanes* sum = lanes(sumd);
  // The divisor of the sums: nr, or the weights' sum from +0 in increasing
  // index.
  double div = static_cast<double>(nr);
  if (f.weights != nullptr) {
    div = 0.0;
    for (int i = 0; i < nr; ++i) div = div + f.weights[i];
  }
  // The Matern factors of a pass's correlations (correlate_args).
  Lanes factors[kRC * kNRV];
  // Products since the last poll: polls come after some 2^16 products of
  // the reduction's passes, rather than after each pass.
  long since = 0;
  Lanes* const Fr = f.family == CORVANE_GAUSS ? nullptr : factors;
  for (int q = 0; q < panels; ++q) {
    const Lanes* Vq = V + q * nn * kNRV;
    const Lanes* mq = mui + q * kNRV;
    for (int v = 0; v < kNRV; ++v) sum[v] = Lanes{};
    for (int r0 = 0; r0 < nr; r0 += kRC) {
      const int rc = nr - r0 < kRC ? nr - r0 : kRC;
      const int slivers = (rc + kMR - 1) / kMR;
      for (int pc = 0; pc < n; pc += kKC) {
        const int kc = n - pc < kKC ? n - pc : kKC;
        for (int s = 0; s < slivers; ++s) {
          const Packed a{kp + ((static_cast<std::size_t>(r0) / kMR + s) * nn + pc) * kMR};
          // The rows past rc are never read: a last sliver of no more than
          // kMR / 2 points takes only its first half.
          if (rc - s * kMR <= kMR / 2) {
            if (pc == 0)
              micro_half<true>(S + s * kMR * kNRV, a, Vq + pc * kNRV, kc);
            else
              micro_half(S + s * kMR * kNRV, a, Vq + pc * kNRV, kc);
          } else if (pc == 0) {
            micro<true>(S + s * kMR * kNRV, a, Vq + pc * kNRV, kc);
          } else {
            micro(S + s * kMR * kNRV, a, Vq + pc * kNRV, kc);
          }
        }
      }
      if (n <= 0)
        for (int x = 0; x < slivers * kMR * kNRV; ++x) S[x] = Lanes{};
      correlate_args(T, Fr, xt + q * kNRV * m, kNRV, f.Uref + static_cast<std::size_t>(r0) * m,
                     rc, f);
      // Reference point by reference point: its correlations' exps, its
      // terms, their powers, and the terms into the mean in increasing
      // reference order (each times its weight where there are weights), so
      // that one point's divisions and chains overlap the next one's exps.
      for (int t = 0; t < rc; ++t) {
        finish(T + t * kNRV, Fr != nullptr ? Fr + t * kNRV : nullptr, kNRV);
        const double one = 1.0 - vr[r0 + t];
        for (int v = 0; v < kNRV; ++v) {
          const Lanes e = T[t * kNRV + v] - S[t * kNRV + v];
          const Lanes red = (e * e) / mq[v];
          Lanes scaled = red * f.scale;
          CORVANE_KEEP(scaled);
          Lanes term = one - scaled;
          if (clamp)
            term = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(term) &
                                           ~reinterpret_cast<LaneBits>(term <= 0.0));
          if (f.p != 1) term = power(term, f.p);
          if (f.weights == nullptr)
            sum[v] = sum[v] + term;
          else
            add_product(sum[v], f.weights[r0 + t], term);
        }
      }
      since += static_cast<long>(rc) * (n > 1 ? n : 1);
      if (since >= 65536) {
        since = 0;
        if (!poll.go_on(poll.data)) return false;
      }
    }
    for (int v = 0; v < kNRV; ++v) {
      const Lanes mean = sum[v] / div;
      for (int l = 0; l < kL; ++l) {
        const int c = q * per + v * kL + l;
        if (c < count) alc[first + c] = mean[l];
      }
    }
  }
  return true;
}

const corvane::FactorOps kFactorOps = {kL, kMR, kNRV, kMC, solve, reduce};

#undef CORVANE_FTILE_ROWS
#undef CORVANE_FTILE_HALF
#undef CORVANE_FTILE_VECS

}  // namespace
