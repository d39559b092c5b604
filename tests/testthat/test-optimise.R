# ---- the optimiser's glue

ns <- asNamespace("Corvane")

rosenbrock <- function(x) (1 - x[1]) * (1 - x[1]) + 100 * (x[2] - x[1] * x[1]) * (x[2] - x[1] * x[1])
rosenbrock_gradient <- function(x) {
  b <- x[2] - x[1] * x[1]
  c(-2 * (1 - x[1]) - 400 * x[1] * b, 200 * b)
}

test_that("a search driven from R reaches the minimum, asked for gradients or given them", {
  run <- ns$bfgs_start(c(-1.2, 1), c(-2, -2), c(2, 2), control = ns$bfgs_control(ftol = 0))
  expect_identical(run$code, 1L)
  expect_identical(run$point, c(-1.2, 1))
  asked <- ns$bfgs_run(run, rosenbrock, rosenbrock_gradient)
  expect_true(ns$bfgs_converged(asked$code))
  expect_equal(asked$x, c(1, 1), tolerance = 1e-6)
  given <- run
  while (ns$bfgs_running(given)) {
    given <- ns$bfgs_step(given, rosenbrock(given$point), rosenbrock_gradient(given$point))
  }
  expect_identical(given$x, asked$x)
  expect_identical(given$iterations, asked$iterations)
  expect_lt(asked$gradients, asked$evaluations)
  # a step leaves the state it was given as it was
  again <- ns$bfgs_step(run, 5, c(1, 1))
  expect_identical(ns$bfgs_step(run, 5, c(1, 1)), again)
  # a stopped search stays where it is
  expect_identical(ns$bfgs_step(asked, 1, c(0, 0))$state, asked$state)
})

test_that("a search started from an earlier search's inverse Hessian goes straight down", {
  # an elongated bowl, and the same bowl moved a little: the first search's
  # estimate serves the second, which then needs no fresh first steps
  bowl <- function(centre) {
    w <- c(1, 50, 400)
    list(f = function(x) sum(w * (x - centre)^2), g = function(x) 2 * w * (x - centre))
  }
  first <- bowl(c(0.2, -0.1, 0.3))
  box <- list(lower = rep(-5, 3), upper = rep(5, 3))
  run <- ns$bfgs_start(c(1, 1, 1), box$lower, box$upper)
  expect_null(run$H)
  done <- ns$bfgs_run(run, first$f, first$g)
  expect_true(ns$bfgs_converged(done$code))
  expect_identical(dim(done$H), c(3L, 3L))
  expect_identical(done$H, t(done$H))
  second <- bowl(c(0.21, -0.09, 0.31))
  cold <- ns$bfgs_run(ns$bfgs_start(done$x, box$lower, box$upper), second$f, second$g)
  warm <- ns$bfgs_run(ns$bfgs_start(done$x, box$lower, box$upper, H0 = done$H),
                      second$f, second$g)
  expect_true(ns$bfgs_converged(warm$code))
  expect_equal(warm$x, c(0.21, -0.09, 0.31), tolerance = 1e-6)
  expect_lt(warm$evaluations, cold$evaluations)
  expect_lte(warm$evaluations, cold$evaluations / 2)
  # an estimate that does not descend from the start gives way to a fresh one
  odd <- ns$bfgs_run(ns$bfgs_start(done$x, box$lower, box$upper, H0 = -diag(3)),
                     second$f, second$g)
  expect_equal(odd$x, warm$x, tolerance = 1e-6)
})

test_that("the estimate at a bound and the limits have their codes", {
  # the minimum of (x - 3)^2 on [0, 1] is at the upper bound
  run <- ns$bfgs_run(ns$bfgs_start(0.2, 0, 1), function(x) (x - 3) * (x - 3),
                     function(x) 2 * (x - 3))
  expect_identical(run$x, 1)
  expect_identical(run$code, 11L)
  expect_match(run$message, "projected gradient vanished")
  run <- ns$bfgs_run(ns$bfgs_start(c(-1.2, 1), c(-2, -2), c(2, 2),
                                   control = ns$bfgs_control(maxit = 3)),
                     rosenbrock, rosenbrock_gradient)
  expect_identical(run$code, 14L)
  expect_identical(run$iterations, 3)
  run <- ns$bfgs_run(ns$bfgs_start(0.5, 0, 1), function(x) NA, function(x) NA)
  expect_identical(run$code, 16L)
})

test_that("bad arguments and states get errors that name them", {
  ok <- ns$bfgs_start(c(0.5, 0.5), c(0, 0), c(1, 1))
  start <- function(x0 = c(0.5, 0.5), lower = c(0, 0), upper = c(1, 1), D = c(1, 1),
                    control = ns$bfgs_control(), H0 = NULL) {
    .Call(ns$C_bfgs_start_R, x0, lower, upper, D, control, H0)
  }
  step <- function(state = ok$state, f = 1, g = c(0.1, 0.2)) .Call(ns$C_bfgs_step_R, state, f, g)
  wants_gradient <- step(g = NULL)
  expect_identical(wants_gradient$code, 2L)
  bad_control <- ns$bfgs_control()
  cases <- list(
    list(quote(start(x0 = 1:2)), "`x0` must be a double vector"),
    list(quote(start(x0 = double())), "`x0` must have between 1 and 4096 elements"),
    list(quote(start(x0 = c(NA, 0.5))), "`x0` must be finite \\(element 1"),
    list(quote(start(lower = 0)), "`lower` must have 2 elements, one per coordinate"),
    list(quote(start(upper = c(1, -1))), "`lower` must be at most `upper`, neither NaN \\(element 2"),
    list(quote(start(D = c(1, 0))), "`D` must be positive and finite \\(element 2"),
    list(quote(start(control = 1)), "`control` must have 7 elements, c\\(maxit"),
    list(quote(start(control = replace(bad_control, 1, 1.5))), "maxit must be a whole number"),
    list(quote(start(control = replace(bad_control, 6, 0))), "step0 must be positive"),
    list(quote(start(H0 = diag(3))), "`H0` must be NULL or a 2 x 2 double matrix"),
    list(quote(start(H0 = c(1, 0, 0, 1))), "`H0` must be NULL or a 2 x 2 double matrix"),
    list(quote(start(H0 = matrix(1:4, 2))), "`H0` must be NULL or a 2 x 2 double matrix"),
    list(quote(start(H0 = matrix(c(1, 0.5, 0, 1), 2))),
         "`H0` must be symmetric and finite \\(element \\[2, 1\\]"),
    list(quote(start(H0 = diag(c(1, NaN)))), "`H0` must be symmetric and finite \\(element \\[2, 2\\]"),
    list(quote(step(state = 1:3)), "`state` must be a double vector"),
    list(quote(step(state = c(1, 2, 3))), "`state` is not a state of the optimiser"),
    list(quote(step(state = ok$state[-1L])), "`state` is not a state of the optimiser"),
    list(quote(step(state = ok$state[-length(ok$state)])), "`state` has the wrong length"),
    list(quote(step(state = replace(ok$state, 3L, 9))), "`state` has an unknown request"),
    list(quote(step(f = "1")), "`f` must be one double"),
    list(quote(step(f = c(1, 2))), "`f` must be one double"),
    list(quote(step(g = 1)), "`g` must have 2 elements"),
    list(quote(step(state = wants_gradient$state, g = NULL)),
         "`g` must be given: the state asks for the gradient"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

# ---- no BLAS in the searches

test_that("the searches call no optim() and no matrix product of the BLAS", {
  # every function of the package: none calls optim()
  fns <- Filter(is.function, mget(ls(ns, all.names = TRUE), envir = ns))
  calls_optim <- vapply(fns, function(f) "optim" %in% all.names(body(f)), NA)
  expect_identical(names(which(calls_optim)), character())
  # the likelihood search and the box search's refinement take the same
  # path whichever matrix products R uses
  set.seed(2)
  X <- matrix(runif(60), 20, 3)
  y <- sin(3 * X[, 1]) + X[, 2] * X[, 3]
  Z <- matrix(runif(12), 4, 3)
  centre <- c(0.3, 0.9, 0.5)
  evaluate <- function(Z) {
    E <- sweep(Z, 2L, centre)
    list(value = rowSums(E * E * rep(c(1, 5, 20), each = nrow(Z))) + 0.3 * E[, 1] * E[, 2],
         gradient = 2 * E * rep(c(1, 5, 20), each = nrow(Z)) + 0.3 * E[, c(2, 1, 3)] *
           rep(c(1, 1, 0), each = nrow(Z)))
  }
  run <- function(matprod) {
    op <- options(matprod = matprod)
    on.exit(options(op))
    fit <- gp_fit(X, y)
    list(d = fit$d, nug = fit$nug, box = ns$projected_bfgs(Z, evaluate, c(1, 2, 1)))
  }
  blas <- run("blas")
  expect_identical(run("internal"), blas)
  expect_equal(blas$box$Z[which.min(blas$box$value), ], centre, tolerance = 1e-5)
})
