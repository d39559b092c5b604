# ---- the worked example

test_that("one design point, one reference point: the value of the formula", {
  X <- matrix(0); Ki <- matrix(1); Xr <- matrix(2); Xc <- matrix(1)
  e1 <- exp(-1)
  mui <- 1.5 - e1 * e1
  reduction <- (e1 - exp(-5)) * (e1 - exp(-5)) / mui
  for (p in c(0L, 1L, 2L, 3L)) {
    got <- call_entry(X, Ki, 1, 0.5, Xc, Xr, scale = 2, vr = 0.25, p = p)
    expect_equal(got, (0.75 - 2 * reduction)^p, tolerance = 1e-14)
    expect_same_bits(got, reference_alc(X, Ki, 1, 0.5, Xc, Xr, scale = 2, vr = 0.25, p = p))
  }
  expect_identical(call_entry(X, Ki, 1, 0.5, Xc, Xr, p = 0L), 1)
})

# ---- bit for bit against the plain reference

test_that("random problems agree with the reference bit for bit", {
  sizes <- list(c(n = 1, m = 1, nc = 3, nr = 1), c(n = 5, m = 2, nc = 20, nr = 7),
                c(n = 17, m = 3, nc = 9, nr = 33), c(n = 40, m = 5, nc = 30, nr = 16),
                c(n = 0, m = 2, nc = 4, nr = 3))
  for (i in seq_along(sizes)) {
    s <- sizes[[i]]
    P <- random_problem(s[["n"]], s[["m"]], s[["nc"]], s[["nr"]], seed = i)
    for (p in c(-1L, 1L, 2L, 3L)) {
      got <- call_entry(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$scale, P$vr, p)
      want <- reference_alc(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$scale, P$vr, p)
      expect_same_bits(got, want)
    }
  }
})

test_that("Ki is read row by row, also when it is not symmetric", {
  P <- random_problem(6, 2, 5, 4, seed = 42)
  got <- call_entry(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr)
  expect_same_bits(got, reference_alc(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr))
  expect_false(identical(got, call_entry(P$X, t(P$Ki), P$d, P$nug, P$Xc, P$Xr)))
})

# ---- what a call writes

test_that("no candidates leave alc unchanged; a longer alc keeps its tail", {
  P <- random_problem(4, 2, 3, 5, seed = 1)
  none <- P$Xc[0, , drop = FALSE]
  expect_identical(call_entry(P$X, P$Ki, P$d, P$nug, none, P$Xr, alc = c(-1, NaN)),
                   c(-1, NaN))
  got <- call_entry(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, alc = c(rep(NA, 3), -0, NaN, NA))
  expect_same_bits(got[1:3], reference_alc(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr))
  expect_same_bits(got[4:6], c(-0, NaN, NA))
})

test_that("candidate values depend on the candidate alone", {
  P <- random_problem(5, 3, 8, 6, seed = 7)
  base <- call_entry(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$scale, P$vr)
  # aux has no effect
  for (aux in c(-1L, 0L, 1L, .Machine$integer.max)) {
    expect_same_bits(call_entry(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$scale, P$vr, aux = aux),
                     base)
  }
  # reversed candidates give reversed values; equal candidates equal values
  rev_xc <- P$Xc[nrow(P$Xc):1, , drop = FALSE]
  expect_same_bits(call_entry(P$X, P$Ki, P$d, P$nug, rev_xc, P$Xr, P$scale, P$vr), rev(base))
  twice <- rbind(P$Xc[2, ], P$Xc[2, ])
  v <- call_entry(P$X, P$Ki, P$d, P$nug, twice, P$Xr, P$scale, P$vr)
  expect_same_bits(v, rep(base[2], 2))
  # a NaN or infinite coordinate spoils only its own candidate
  spoilt <- P$Xc
  spoilt[3, 2] <- NaN
  spoilt[5, 1] <- NA
  got <- call_entry(P$X, P$Ki, P$d, P$nug, spoilt, P$Xr, P$scale, P$vr)
  expect_true(all(is.nan(got[c(3, 5)]) | is.na(got[c(3, 5)])))
  expect_same_bits(got[-c(3, 5)], base[-c(3, 5)])
  expect_same_bits(got, reference_alc(P$X, P$Ki, P$d, P$nug, spoilt, P$Xr, P$scale, P$vr))
})

test_that("a candidate with mui = 0 gets NaN and the next ones their own values", {
  X <- matrix(0.5); Ki <- matrix(1)
  Xr <- matrix(c(0, 1, 2))
  Xc <- matrix(c(0.5, 0.1, 0.9, 0.5, 0.3))
  got <- call_entry(X, Ki, 1, 0, Xc, Xr)
  expect_true(all(is.nan(got[c(1, 4)])))
  for (i in c(2, 3, 5)) {
    expect_same_bits(got[i], call_entry(X, Ki, 1, 0, Xc[i, , drop = FALSE], Xr))
  }
})

test_that("degenerate inputs follow the formula", {
  P <- random_problem(0, 2, 4, 3, seed = 3)
  # an empty design: mui is 1 + nug for every candidate
  got <- call_entry(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$scale, P$vr)
  expect_same_bits(got, reference_alc(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$scale, P$vr))
  # p = 0 is exactly 1, NaN candidates and a NaN scale included
  Q <- random_problem(4, 2, 5, 3, seed = 4)
  Q$Xc[2, 1] <- NaN
  expect_identical(call_entry(Q$X, Q$Ki, Q$d, Q$nug, Q$Xc, Q$Xr, NaN, Q$vr, p = 0L),
                   rep(1, 5))
  # d = 0, d < 0 and d = Inf go through unguarded, as the reference does
  for (d in c(0, -0.5, Inf)) {
    expect_same_bits(call_entry(Q$X, Q$Ki, d, Q$nug, Q$Xc, Q$Xr),
                     reference_alc(Q$X, Q$Ki, d, Q$nug, Q$Xc, Q$Xr))
  }
})
