// The body of the block kernel, included by one translation unit per
// instruction set. Everything here has internal linkage, so that no function
// compiled for a wider instruction set can stand in for a baseline one at link
// time. The includes it needs come before any target pragma of the includer,
// exp/exp.h among them; only exp/exp_lanes.h, which is made for it, comes
// inside, so that this copy's vector exp is compiled for its target.
//
// Vectors are GCC/clang vector extensions of kBlock doubles: lane l holds one
// candidate. The compiler maps each vector operation onto the lane-wise
// instructions of the target; every lane sees exactly the scalar operation
// written here.

#ifndef CORVANE_FPSTRICT_H
#error "fpstrict.h must be the first include of a file that includes this one"
#endif

namespace {

// Candidates per vector: the target's vector width in doubles.
#ifndef CORVANE_KERNEL_LANES
#define CORVANE_KERNEL_LANES 2
#endif
constexpr int kBlock = CORVANE_KERNEL_LANES;

// The micro-kernel's tile: kMR rows of Ki (or k) against kNRV vectors of
// candidates, kMR x kNRV accumulators. With AVX-512's 32 registers that is
// 24 accumulators, 3 vectors of candidates and the broadcast row value. The
// 16 registers of AVX2 and SSE2 hold 4 x 2: 8 accumulators, 2 vectors, the
// broadcast and a product. (A 4 x 3 tile there needs 17; the compiler keeps
// one accumulator on the stack, and its sum, through memory, takes twice the
// time of the arithmetic.) Each accumulator receives one addition per
// column, at least the adder's latency apart.
#if CORVANE_KERNEL_LANES >= 8
constexpr int kMR = 8;
constexpr int kNRV = 3;
#define CORVANE_TILE_ROWS(F) F(0) F(1) F(2) F(3) F(4) F(5) F(6) F(7)
#define CORVANE_TILE_VECS(F, r) F(r, 0) F(r, 1) F(r, 2)
#else
constexpr int kMR = 4;
constexpr int kNRV = 2;
#define CORVANE_TILE_ROWS(F) F(0) F(1) F(2) F(3)
#define CORVANE_TILE_VECS(F, r) F(r, 0) F(r, 1)
#endif
// A packed kc-column panel of kMC rows (192 KiB) and the panel of candidates
// it meets (kKC x kNRV vectors per panel of candidates) stay in a core's L2.
constexpr int kKC = 256;
constexpr int kMC = 96;
constexpr int kRC = 32;  // reference points per pass of the reduction

// may_alias: the exponentials and powers are taken over the same storage
// viewed as plain doubles.
typedef double Lanes __attribute__((vector_size(kBlock * sizeof(double)), may_alias));

inline Lanes* lanes(double* p) { return reinterpret_cast<Lanes*>(p); }

// acc = acc + a * b with the product rounded on its own, as the scalar
// add_product of fpstrict.h, defined here so that it is compiled for this
// copy's instruction set.
template <class U>
inline void add_product(Lanes& acc, const U& a, const Lanes& b) {
  Lanes p = a * b;
  CORVANE_KEEP(p);
  acc = acc + p;
}

// Lanes travel by reference only: a vector passed or returned by value would
// depend on the target's calling convention. A scalar operand of a vector
// operation stands for that scalar in every lane; Lanes{} is +0 in every lane.

// out = 0 - s / d per lane, s the squared distance from the candidates of xt
// (m vectors, coordinate by coordinate) to point y: the argument of the
// correlation's exp.
inline void exponents(Lanes& out, const Lanes* xt, const double* y, int m, double d) {
  Lanes s = {};
  for (int c = 0; c < m; ++c) {
    const Lanes t = xt[c] - y[c];
    add_product(s, t, t);
  }
  out = 0.0 - s / d;
}

// The C library's scalar exp over count vectors of v (the Gaussian family),
// in a loop of its own: no vector state has to live across the calls. (Its
// core where glibc's wrapper would only add a test: exp/libc.h.)
inline void exp_all(Lanes* v, int count) {
  double* x = reinterpret_cast<double*>(v);
  const corvane::UnaryFn e = corvane::libc_exp();
  for (int i = 0; i < count * kBlock; ++i) x[i] = e(x[i]);
}

typedef long long LaneBits __attribute__((vector_size(kBlock * sizeof(double))));
typedef unsigned long long LaneWords __attribute__((vector_size(kBlock * sizeof(double))));

// The library's own exp over count vectors of v, each in vector registers,
// from this copy's own own_exp_lanes, compiled for its instruction set.
#include "exp/exp_lanes.h"

inline void own_exp_all(Lanes* v, int count) {
  for (int i = 0; i < count; ++i) own_exp_lanes<Lanes, LaneWords>(v[i]);
}

// For a Matern family F, from the candidates of xt to point y, with
// x_c = |xt[c] - y[c]| / r: poly = the product of the inputs' factors from 1,
// and out = 0 - k s, s the sum of the x_c from +0 (k = sqrt5 or sqrt3), the
// argument of the exp. The scalar matern_argument of family/correlation.h,
// lane by lane; |t| clears the sign bit, as fabs does.
template <int F>
inline void matern_terms(Lanes& out, Lanes& poly, const Lanes* xt, const double* y, int m,
                         double r) {
  Lanes s = {};
  Lanes pr = Lanes{} + 1.0;
  for (int c = 0; c < m; ++c) {
    const Lanes t = xt[c] - y[c];
    const Lanes x = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(t) &
                                            0x7fffffffffffffffLL) / r;
    s = s + x;
    Lanes f = Lanes{} + 1.0;
    if (F == CORVANE_MATERN5_2) {
      Lanes h = Lanes{} + corvane::kSqrt5;
      add_product(h, corvane::kFiveThirds, x);
      add_product(f, x, h);
    } else {
      add_product(f, corvane::kSqrt3, x);
    }
    pr = pr * f;
  }
  Lanes q = (F == CORVANE_MATERN5_2 ? corvane::kSqrt5 : corvane::kSqrt3) * s;
  CORVANE_KEEP(q);
  out = 0.0 - q;
  poly = pr;
}

// out[r * vecs + v] for r < rows, v < vecs: the correlations of the vector of
// candidates xt + v * m with point Y[r], in the batch's family. The Matern
// factors wait in a small buffer while the exps of their chunk (the
// library's own) are taken.
template <int F>
inline void matern_rows(Lanes* out, const Lanes* xt, int vecs, double** Y, int rows,
                        const corvane::Batch& b) {
  constexpr int kChunk = 64;
  Lanes poly[kChunk];
  const int total = rows * vecs;
  for (int f0 = 0; f0 < total; f0 += kChunk) {
    const int f1 = total - f0 < kChunk ? total : f0 + kChunk;
    for (int f = f0; f < f1; ++f)
      matern_terms<F>(out[f], poly[f - f0], xt + (f % vecs) * b.m, Y[f / vecs], b.m, b.root);
    own_exp_all(out + f0, f1 - f0);
    for (int f = f0; f < f1; ++f) out[f] = poly[f - f0] * out[f];
  }
}

inline void correlate_rows(Lanes* out, const Lanes* xt, int vecs, double** Y, int rows,
                           const corvane::Batch& b) {
  if (rows <= 0) return;
  if (b.family == CORVANE_MATERN5_2) {
    matern_rows<CORVANE_MATERN5_2>(out, xt, vecs, Y, rows, b);
  } else if (b.family == CORVANE_MATERN3_2) {
    matern_rows<CORVANE_MATERN3_2>(out, xt, vecs, Y, rows, b);
  } else {
    for (int r = 0; r < rows; ++r)
      for (int v = 0; v < vecs; ++v)
        exponents(out[r * vecs + v], xt + v * b.m, Y[r], b.m, b.d);
    exp_all(out, rows * vecs);
  }
}

// pow(x, p) in place. pow(x, 0) is 1 for every x and pow(x, 1) is x for every
// x but a NaN, which still goes through pow: glibc's pow returns a NaN without
// its sign. The exponent is read from a volatile there, since compilers
// rewrite pow(x, 1.0) as x.
inline void pow_all(Lanes* v, int count, int p) {
  double* x = reinterpret_cast<double*>(v);
  const int len = count * kBlock;
  if (p == 0) {
    for (int i = 0; i < len; ++i) x[i] = 1.0;
  } else if (p == 1) {
    for (int i = 0; i < len; ++i) {
      if (x[i] != x[i]) {
        volatile double one = 1.0;
        x[i] = std::pow(x[i], one);
      }
    }
  } else {
    const double e = static_cast<double>(p);
    const corvane::BinaryFn power = corvane::libc_pow();
    for (int i = 0; i < len; ++i) x[i] = power(x[i], e);
  }
}

// The coordinates of vecs vectors of candidates from candidate first on,
// vector by vector and within it coordinate by coordinate. Lanes past the last
// candidate repeat it; their values are never stored.
inline void load_candidates(const corvane::Batch& b, int first, int vecs, Lanes* xt) {
  const int m = b.m, last = b.nc - 1;
  for (int v = 0; v < vecs; ++v)
    for (int c = 0; c < m; ++c)
      for (int l = 0; l < kBlock; ++l) {
        const int cand = first + v * kBlock + l;
        xt[v * m + c][l] = b.Xc[cand < last ? cand : last][c];
      }
}

// Slivers of kMR rows: pack[(s * kc + j) * kMR + r] = A(i0 + s * kMR + r, j0 + j)
// for the count rows from i0 on; the last sliver's rows beyond them repeat
// the last row, and their sums are never read.
inline void pack_rows(double* pack, double** A, int i0, int count, int j0, int kc) {
  const int slivers = (count + kMR - 1) / kMR;
  for (int s = 0; s < slivers; ++s) {
    const double* from[kMR];
    for (int r = 0; r < kMR; ++r) {
      const int row = s * kMR + r;
      from[r] = A[i0 + (row < count ? row : count - 1)] + j0;
    }
    double* to = pack + static_cast<std::size_t>(s) * kc * kMR;
    for (int j = 0; j < kc; ++j)
      for (int r = 0; r < kMR; ++r) to[j * kMR + r] = from[r][j];
  }
}

// The same from column-major storage, A(i, j) at A[i + j * ld]: a sliver's
// kMR values of one column are adjacent there, and a column's slivers follow
// each other, so the copy reads each column once, in order. The copy also
// tells whether every value it read is finite (returns 0 if so): v - v is +0
// for finite v and a NaN for infinities and NaNs, so each value costs one
// subtraction and one comparison, with no branch, whatever it holds.
typedef double Sliver __attribute__((vector_size(kMR * sizeof(double)), aligned(sizeof(double)),
                                     may_alias));
typedef long long SliverBits __attribute__((vector_size(kMR * sizeof(double))));

inline int pack_cols(double* pack, const double* A, std::size_t ld, int i0, int count, int j0,
                     int kc) {
  const int full = count / kMR, rest = count - full * kMR;
  const std::size_t sliver = static_cast<std::size_t>(kc) * kMR;
  SliverBits bad = {};
  long long bad_rest = 0;
  for (int j = 0; j < kc; ++j) {
    const double* from = A + static_cast<std::size_t>(j0 + j) * ld + i0;
    double* to = pack + static_cast<std::size_t>(j) * kMR;
    for (int s = 0; s < full; ++s) {
      const Sliver v = *reinterpret_cast<const Sliver*>(from + s * kMR);
      *reinterpret_cast<Sliver*>(to + s * sliver) = v;
      bad |= (v - v) != 0.0;
    }
    if (rest > 0) {
      double* last = to + full * sliver;
      for (int r = 0; r < rest; ++r) {
        const double v = from[full * kMR + r];
        last[r] = v;
        bad_rest |= (v - v) != 0.0;
      }
      for (int r = rest; r < kMR; ++r) last[r] = 0.0;
    }
  }
  for (int r = 0; r < kMR; ++r) bad_rest |= bad[r];
  return bad_rest != 0;
}

// Where the micro-kernel finds row r, column j of its kMR rows: in packed
// slivers (a[j * kMR + r]), in column-major storage itself (a[j * ld + r]),
// or in the rows of the matrix themselves; the last two spare the copy.
struct Packed {
  const double* a;
  double at(int r, int j) const { return a[j * kMR + r]; }
};
struct Strided {
  const double* a;
  std::size_t ld;
  double at(int r, int j) const { return a[j * ld + r]; }
};
struct Rows {
  const double* p[kMR];
  double at(int r, int j) const { return p[r][j]; }
};

// C[r][v] += sum over j < kc of A(r, j) * B[j][v], for the tile of kMR rows
// by kNRV vectors, each sum continued from the value in C in increasing j. The
// accumulators are named variables, which every compiler keeps in registers
// at any optimisation level.
template <class Source>
inline void micro(Lanes* C, const Source a, const Lanes* B, int kc) {
#define CORVANE_LOAD(r, v) Lanes c##r##v = C[r * kNRV + v];
#define CORVANE_LOAD_ROW(r) CORVANE_TILE_VECS(CORVANE_LOAD, r)
  CORVANE_TILE_ROWS(CORVANE_LOAD_ROW)
#undef CORVANE_LOAD_ROW
#undef CORVANE_LOAD
  for (int j = 0; j < kc; ++j) {
#define CORVANE_COLUMN(r, v) const Lanes b##v = B[v];
    CORVANE_TILE_VECS(CORVANE_COLUMN, 0)
#undef CORVANE_COLUMN
#define CORVANE_PRODUCT(r, v) add_product(c##r##v, x, b##v);
#define CORVANE_STEP(r)                      \
  {                                          \
    const double x = a.at(r, j);             \
    CORVANE_TILE_VECS(CORVANE_PRODUCT, r)    \
  }
    CORVANE_TILE_ROWS(CORVANE_STEP)
#undef CORVANE_STEP
#undef CORVANE_PRODUCT
    B += kNRV;
  }
#define CORVANE_STORE(r, v) C[r * kNRV + v] = c##r##v;
#define CORVANE_STORE_ROW(r) CORVANE_TILE_VECS(CORVANE_STORE, r)
  CORVANE_TILE_ROWS(CORVANE_STORE_ROW)
#undef CORVANE_STORE_ROW
#undef CORVANE_STORE
}

void pack_k(const corvane::Batch& b, double* kp, int r0, int count) {
  pack_rows(kp + static_cast<std::size_t>(r0) * b.n, b.k, r0, count, 0, b.n);
}

// v - v is +0 for finite v and a NaN otherwise (see pack_cols).
int check_Ki(const corvane::Batch& b, int j0, int j1) {
  const std::size_t from = static_cast<std::size_t>(j0) * b.n;
  const std::size_t to = static_cast<std::size_t>(j1) * b.n;
  const std::size_t full = from + (to - from) / kMR * kMR;
  SliverBits bad = {};
  for (std::size_t i = from; i < full; i += kMR) {
    const Sliver v = *reinterpret_cast<const Sliver*>(b.Ki_cols + i);
    bad |= (v - v) != 0.0;
  }
  long long any = 0;
  for (std::size_t i = full; i < to; ++i) {
    const double v = b.Ki_cols[i];
    any |= (v - v) != 0.0;
  }
  for (int r = 0; r < kMR; ++r) any |= bad[r];
  return any != 0;
}

inline std::size_t panel_start(const corvane::Block& blk, int panel) {
  return static_cast<std::size_t>(panel) * blk.rows * kNRV;
}

void kx_rows(const corvane::Batch& b, const corvane::Block& blk, corvane::Own& own,
             int panel, int j0, int j1) {
  Lanes* xt = lanes(own.xt);
  load_candidates(b, blk.c0 + panel * kNRV * kBlock, kNRV, xt);
  Lanes* kx = lanes(blk.kx) + panel_start(blk, panel);
  correlate_rows(kx + j0 * kNRV, xt, kNRV, b.X + j0, j1 - j0, b);
}

bool g_rows(const corvane::Batch& b, const corvane::Block& blk, corvane::Own& own, int i0,
            int i1, int p0, int p1, int mc, const corvane::Poll& poll) {
  const int n = b.n;
  Lanes* KX = lanes(blk.kx);
  Lanes* G = lanes(blk.g);
  const int top = (i1 + kMR - 1) / kMR * kMR;
  for (int q = p0; q < p1; ++q) {
    Lanes* C = G + panel_start(blk, q) + i0 * kNRV;
    for (int x = 0; x < (top - i0) * kNRV; ++x) C[x] = Lanes{};
  }
  for (int pc = 0; pc < n; pc += kKC) {
    const int kc = n - pc < kKC ? n - pc : kKC;
    for (int ic = i0; ic < i1; ic += mc) {
      const int count = i1 - ic < mc ? i1 - ic : mc;
      const int slivers = (count + kMR - 1) / kMR;
      // Rows of Ki are read where they are; columns are packed into slivers,
      // or, in place, the first `whole` slivers read where they are too: a
      // sliver's mr values of a column lie side by side there. A last sliver
      // of fewer rows is packed, so that no read passes the end of its
      // columns.
      const int whole = blk.in_place ? count / kMR : 0;
      if (b.Ki_cols != nullptr && whole < slivers)
        own.Ki_bad |= pack_cols(own.pack + static_cast<std::size_t>(whole) * kc * kMR,
                                b.Ki_cols, static_cast<std::size_t>(n), ic + whole * kMR,
                                count - whole * kMR, pc, kc);
      for (int q = p0; q < p1; ++q) {
        const Lanes* B = KX + panel_start(blk, q) + pc * kNRV;
        Lanes* C = G + panel_start(blk, q) + ic * kNRV;
        for (int s = 0; s < slivers; ++s) {
          if (s < whole) {
            const Strided a{b.Ki_cols + static_cast<std::size_t>(pc) * n + ic + s * kMR,
                            static_cast<std::size_t>(n)};
            micro(C + s * kMR * kNRV, a, B, kc);
          } else if (b.Ki_cols != nullptr) {
            const Packed a{own.pack + static_cast<std::size_t>(s) * kc * kMR};
            micro(C + s * kMR * kNRV, a, B, kc);
          } else {
            // A last sliver's rows past the count repeat its last row; their
            // sums are never read.
            Rows a;
            for (int r = 0; r < kMR; ++r) {
              const int row = s * kMR + r < count ? s * kMR + r : count - 1;
              a.p[r] = b.Ki[ic + row] + pc;
            }
            micro(C + s * kMR * kNRV, a, B, kc);
          }
        }
      }
      if (!poll.go_on(poll.data)) return false;
    }
  }
  return true;
}

bool finish(const corvane::Batch& b, const corvane::Block& blk, corvane::Own& own, int p0,
            int p1, const corvane::Poll& poll) {
  const int n = b.n, nr = b.nr;
  const int nv = (p1 - p0) * kNRV;
  const int first = blk.c0 + p0 * kNRV * kBlock;
  Lanes* xt = lanes(own.xt);
  load_candidates(b, first, nv, xt);
  Lanes* KX = lanes(blk.kx);
  Lanes* G = lanes(blk.g);
  Lanes* mui = lanes(own.mui);
  Lanes* sum = lanes(own.sum);
  for (int w = 0; w < nv; ++w) {
    const std::size_t at = panel_start(blk, p0 + w / kNRV) + w % kNRV;
    const Lanes* kx = KX + at;
    Lanes* g = G + at;
    Lanes q = {};
    for (int j = 0; j < n; ++j) add_product(q, kx[j * kNRV], g[j * kNRV]);
    mui[w] = (b.nug + 1.0) - q;
    const Lanes f = 0.0 - 1.0 / mui[w];
    for (int j = 0; j < n; ++j) g[j * kNRV] = g[j * kNRV] * f;
    sum[w] = Lanes{};
  }

  Lanes* S = lanes(own.s);
  Lanes* T = lanes(own.term);
  const double scale = b.scale;
  for (int r0 = 0; r0 < nr; r0 += kRC) {
    const int count = nr - r0 < kRC ? nr - r0 : kRC;
    const int slivers = (count + kMR - 1) / kMR;
    for (int q = 0; q < p1 - p0; ++q)
      for (int x = 0; x < slivers * kMR * kNRV; ++x) S[q * kRC * kNRV + x] = Lanes{};
    const double* kp = blk.kp + static_cast<std::size_t>(r0) * n;
    for (int pc = 0; pc < n; pc += kKC) {
      const int kc = n - pc < kKC ? n - pc : kKC;
      for (int q = 0; q < p1 - p0; ++q) {
        const Lanes* B = G + panel_start(blk, p0 + q) + pc * kNRV;
        Lanes* C = S + q * kRC * kNRV;
        for (int s = 0; s < slivers; ++s) {
          const Packed a{kp + (static_cast<std::size_t>(s) * n + pc) * kMR};
          micro(C + s * kMR * kNRV, a, B, kc);
        }
      }
    }
    correlate_rows(T, xt, nv, b.Xr + r0, count, b);
    for (int t = 0; t < count; ++t) {
      const double one = 1.0 - b.vr[r0 + t];
      for (int w = 0; w < nv; ++w) {
        const Lanes& s = S[(w / kNRV) * kRC * kNRV + t * kNRV + w % kNRV];
        const Lanes kxy = T[t * nv + w];
        Lanes bb = (s * s) * mui[w];
        CORVANE_KEEP(bb);
        Lanes u = (s + s) * kxy;
        CORVANE_KEEP(u);
        const Lanes tt = u + bb;
        const Lanes red = ((kxy * kxy) / mui[w]) + tt;
        Lanes scaled = red * scale;
        CORVANE_KEEP(scaled);
        T[t * nv + w] = one - scaled;
      }
    }
    pow_all(T, count * nv, b.p);
    // The terms join the mean in increasing reference order.
    for (int t = 0; t < count; ++t)
      for (int w = 0; w < nv; ++w) sum[w] = sum[w] + T[t * nv + w];
    if (!poll.go_on(poll.data)) return false;
  }
  const double count = static_cast<double>(nr);
  for (int w = 0; w < nv; ++w)
    for (int l = 0; l < kBlock; ++l) {
      const int c = first + w * kBlock + l;
      if (c < b.nc) b.alc[c] = sum[w][l] / count;
    }
  return true;
}

const corvane::Ops kOps = {{kBlock, kMR, kNRV, kKC, kMC, kRC}, pack_k, check_Ki, kx_rows,
                           g_rows, finish};

#undef CORVANE_TILE_ROWS
#undef CORVANE_TILE_VECS

}  // namespace
