# The fixtures' Ki is an arbitrary matrix, not an inverse: the routine takes
# any Ki, and these tests are about its arithmetic, so the check is off.
alc_any <- function(...) alc(..., check_Ki = FALSE)

fixture <- function(n = 6, m = 2, nc = 5, nr = 4, seed = 1) {
  P <- random_problem(n, m, nc, nr, seed)
  P$vr <- runif(nr, 0, 0.5)
  P
}

# ---- alc(): agreement with the routine

test_that("alc() gives the routine's values bit for bit", {
  for (seed in 1:4) {
    P <- fixture(n = 3 * seed, m = seed, nc = 7, nr = 2 * seed + 1, seed = seed)
    for (p in c(1L, 2L, -1L)) {
      got <- alc_any(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, vr = P$vr, scale = P$scale, p = p)
      expect_same_bits(got, call_entry(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$scale, P$vr, p))
    }
  }
})

test_that("alc() recycles vr, names values by candidate and accepts empty sets", {
  P <- fixture()
  rownames(P$Xc) <- paste0("c", seq_len(nrow(P$Xc)))
  got <- alc_any(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, vr = 0.1, p = 2)
  expect_named(got, rownames(P$Xc))
  expect_same_bits(unname(got),
                   call_entry(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, vr = rep(0.1, 4), p = 2L))
  expect_identical(alc_any(P$X, P$Ki, P$d, P$nug, P$Xc[0, , drop = FALSE], P$Xr), double(0))
  empty <- P$X[0, , drop = FALSE]
  expect_same_bits(alc_any(empty, matrix(0, 0, 0), P$d, P$nug, P$Xc, P$Xr),
                   call_entry(empty, matrix(0, 0, 0), P$d, P$nug, P$Xc, P$Xr))
  int <- matrix(1:4, 2)
  expect_same_bits(alc_any(int, diag(2L), 1L, 0L, int, int),
                   alc_any(int + 0, diag(2), 1, 0, int + 0, int + 0))
})

test_that("a NaN coordinate gives that candidate NaN and leaves the others alone", {
  P <- fixture()
  base <- alc_any(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr)
  P$Xc[2, 1] <- NaN
  got <- alc_any(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr)
  expect_true(is.nan(got[2]))
  expect_same_bits(got[-2], base[-2])
})

# ---- refusals

test_that("every refusal names the argument and what was expected", {
  P <- fixture()
  ok <- list(X = P$X, Ki = P$Ki, d = P$d, nug = P$nug, Xcand = P$Xc, Xref = P$Xr,
             check_Ki = FALSE)
  cases <- list(
    list(list(X = as.data.frame(P$X)), "`X` must be a numeric matrix"),
    list(list(X = P$X > 0), "`X` must be a numeric matrix"),
    list(list(X = c(P$X)), "`X` must be a numeric matrix"),
    list(list(Xcand = P$Xc[, 1, drop = FALSE]), "`Xcand` must be a matrix with ncol\\(X\\) = 2"),
    list(list(Xcand = NULL), "`Xcand` must be a numeric matrix"),
    list(list(Xref = P$Xr[0, , drop = FALSE]), "`Xref` must be a numeric matrix with at least 1 row"),
    list(list(Xref = cbind(P$Xr, 1)), "`Xref` must be a matrix with ncol\\(X\\) = 2"),
    list(list(Ki = P$Ki[-1, ]), "`Ki` must be a numeric 6 x 6 matrix"),
    list(list(Ki = list(1)), "`Ki` must be a numeric 6 x 6 matrix"),
    list(list(d = 0), "`d` must be one number greater than 0"),
    list(list(d = -1), "`d` must be one number greater than 0"),
    list(list(d = NaN), "`d` must be one number greater than 0"),
    list(list(d = NA_real_), "`d` must be one number greater than 0"),
    list(list(d = c(1, 2)), "`d` must be one number greater than 0"),
    list(list(d = "1"), "`d` must be one number greater than 0"),
    list(list(nug = -1e-9), "`nug` must be one finite number of at least 0"),
    list(list(nug = Inf), "`nug` must be one finite number of at least 0"),
    list(list(nug = NA), "`nug` must be one finite number of at least 0"),
    list(list(scale = Inf), "`scale` must be one finite number"),
    list(list(scale = numeric(0)), "`scale` must be one finite number"),
    list(list(vr = c(0, 0)), "`vr` must be a numeric vector of length 1 or nrow\\(Xref\\) = 4"),
    list(list(vr = c(0, NA, 0, 0)), "`vr` must be a numeric vector"),
    list(list(vr = "0"), "`vr` must be a numeric vector"),
    list(list(p = 1.5), "`p` must be one whole number"),
    list(list(p = 2^31), "`p` must be one whole number"),
    list(list(p = NA_integer_), "`p` must be one whole number"),
    list(list(p = 1:2), "`p` must be one whole number"),
    list(list(cl = "localhost"), "`cl` must be NULL or a cluster"),
    list(list(Xcand = P$Xc[1, ]), "`Xcand` must be .* use matrix\\(x, nrow = 1\\)"),
    list(list(Xcand = as.data.frame(P$Xc)), "`Xcand` must be .*not a data frame; use as.matrix"),
    list(list(check_Ki = NA), "`check_Ki` must be TRUE or FALSE"),
    list(list(X = replace(P$X, 3, NA)), "`X` must be free of NA, NaN and infinite values"),
    list(list(X = replace(P$X, 1, Inf)), "`X` must be free of NA"),
    list(list(Ki = replace(P$Ki, 7, NaN)), "`Ki` must be free of NA"),
    list(list(Ki = replace(P$Ki, 2, -Inf)), "`Ki` must be free of NA"),
    list(list(Xref = replace(P$Xr, 4, NA)), "`Xref` must be free of NA"),
    list(list(vr = c(0, Inf, 0, 0)), "`vr` must be free of NA"),
    list(list(bogus = 1), "Unknown arguments: `bogus`")
  )
  for (case in cases) {
    args <- utils::modifyList(ok, case[[1]], keep.null = TRUE)
    expect_error(do.call(alc, args), case[[2]], info = names(case[[1]]))
  }
})

test_that("sizes the routine cannot hold are refused before the call", {
  big <- .Machine$integer.max
  cases <- list(
    list(c(n = 1, m = 1, nc = big + 1, nr = 1), "nrow\\(Xcand\\) is 2147483648, above"),
    list(c(n = 1, m = 1, nc = 1, nr = big + 1), "nrow\\(Xref\\) is 2147483648"),
    list(c(n = 46341, m = 1, nc = 1, nr = 1), "`Ki` has 2147488281 elements"),
    list(c(n = 2, m = 2^30, nc = 1, nr = 1), "`X` has 2147483648 elements"),
    list(c(n = 1, m = 3, nc = 2^30, nr = 1), "`Xcand` has 3221225472 elements"),
    list(c(n = 40000, m = 1, nc = 1, nr = 2e5), "nrow\\(Xref\\) \\* nrow\\(X\\) is 8000000000")
  )
  for (case in cases) {
    s <- case[[1]]
    expect_error(check_sizes(s[["n"]], s[["m"]], s[["nc"]], s[["nr"]]), case[[2]])
  }
  expect_true(check_sizes(46340, 1, big, 92681))
  # Integer counts, as nrow() gives them, whose products overflow R's integers.
  expect_error(check_sizes(5000L, 2L, 10L, 1000000L), "nrow\\(Xref\\) \\* nrow\\(X\\) is 5000000000")
  expect_true(check_sizes(46340L, 1L, big, 92681L))
})

# ---- the check that Ki fits X, d and nug

test_that("a Ki that is not the inverse for X, d and nug is flagged, a right one never", {
  set.seed(11)
  X <- matrix(runif(40), 20)
  g <- matrix(runif(12), 6)
  d <- 0.2; nug <- 1e-6
  K <- exp(-as.matrix(dist(X))^2 / d) + diag(nug, 20)
  wrong <- list(K = K, chol = chol(K), other_d = design_inverse(X, 0.3, nug),
                swapped = design_inverse(X, nug, d), other_nug = design_inverse(X, d, 0.01))
  for (w in names(wrong)) {
    expect_warning(alc(X, wrong[[w]], d, nug, g, g), "`Ki` does not look like the inverse",
                   info = w)
    expect_no_warning(alc(X, wrong[[w]], d, nug, g, g, check_Ki = FALSE))
  }
  # Right inverses, ill-conditioned ones included, pass.
  for (case in list(c(n = 20, nug = 1e-6), c(n = 60, nug = 1e-8), c(n = 1, nug = 0),
                    c(n = 150, nug = 1e-10))) {
    X <- matrix(runif(2 * case[["n"]]), ncol = 2)
    K <- exp(-as.matrix(dist(X))^2 / d) + diag(case[["nug"]], nrow(X))
    expect_no_warning(alc(X, solve(K), d, case[["nug"]], g, g))
    Ki <- suppressWarnings(design_inverse(X, d, case[["nug"]]))
    expect_no_warning(alc(X, Ki, d, case[["nug"]], g, g))
  }
})


# ---- cluster evaluation

test_that("a 2-worker cluster gives the serial result bit for bit", {
  skip_if_not_installed("parallel")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())),
                        dirname(find.package("Corvane")))
  P <- fixture(n = 12, m = 3, nc = 41, nr = 9)
  rownames(P$Xc) <- sprintf("x%02d", seq_len(nrow(P$Xc)))
  serial <- alc_any(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, vr = P$vr, p = 2L)
  expect_identical(alc_any(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, vr = P$vr, p = 2L, cl = cl), serial)
  expect_same_bits(alc_any(P$X, P$Ki, P$d, P$nug, P$Xc[1, , drop = FALSE], P$Xr, vr = P$vr,
                       p = 2L, cl = cl), serial[1])
})

# ---- design_inverse()

test_that("design_inverse() inverts the correlation matrix with the nugget", {
  set.seed(5)
  X <- matrix(runif(24), 12)
  Ki <- design_inverse(X, 0.3, 1e-4)
  K <- exp(-unname(as.matrix(dist(X)))^2 / 0.3) + diag(1e-4, 12)
  expect_equal(Ki %*% K, diag(12), tolerance = 1e-8)
  expect_equal(Ki, t(Ki))
  expect_identical(dim(design_inverse(X[0, , drop = FALSE], 1, 0)), c(0L, 0L))
  expect_error(design_inverse(rbind(X, X[3, ]), 0.3, 0), "not positive definite.*larger `nug`")
  expect_error(design_inverse(X, 0, 0), "`d` must be one number greater than 0")
  expect_error(design_inverse(X, 1, -1), "`nug` must be one finite number")
  X[1, 1] <- NA
  expect_error(design_inverse(X, 1, 0), "`X` must be a matrix of finite coordinates")
})

test_that("design_inverse() warns when the nugget is too small for double precision", {
  set.seed(3)
  X <- matrix(runif(120), 60)
  expect_warning(Ki <- design_inverse(X, 0.2, 1e-8), "ill-conditioned .* e.g. nug = ")
  suggested <- tryCatch(design_inverse(X, 0.2, 1e-8), warning = function(w) {
    as.numeric(sub(".*e.g. nug = ([0-9.e+-]+),.*", "\\1", conditionMessage(w)))
  })
  expect_gt(suggested, 1e-8)
  expect_lt(suggested, 1e-4)
  expect_no_warning(design_inverse(X, 0.2, suggested))
  expect_no_warning(design_inverse(X[1:16, ], 0.2, 1e-6))
})

test_that("design_inverse() does no work per input for designs of few points", {
  # An empty design with .Machine$integer.max inputs once looped over every input.
  wide <- matrix(numeric(0), 0, .Machine$integer.max)
  expect_identical(design_inverse(wide, 1, 0), matrix(0, 0, 0))
  set.seed(8)
  X <- matrix(runif(3 * 20000), 3)
  s <- as.matrix(dist(X))^2
  expect_equal(design_inverse(X, 5000, 1e-3), solve(exp(-s / 5000) + diag(1e-3, 3)),
               tolerance = 1e-8, ignore_attr = TRUE)
})
