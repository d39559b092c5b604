\name{gp_local}
\alias{gp_local}
\title{Predictions from local designs chosen by the criterion}
\description{
  Predicts a large design's response at new sites, each from a small
  Gaussian process on runs chosen around that site: its \code{close}
  nearest runs, grown from the \code{start} nearest to \code{size} runs,
  each run added being the one that most reduces the predictive variance at
  the site. For designs too large for one GP (\code{\link{gp_fit}}), from
  about \eqn{10^4}{10^4} to \eqn{10^6}{10^6} runs and more.
}
\usage{
gp_local(X, y, Xnew, size = 50, close = 1000, start = 6, kernel = "gauss",
         d = NULL, nug = NULL, method = "alc", threads = NULL, cl = NULL,
         designs = FALSE, interval = c("none", "confidence", "prediction"),
         level = 0.95, trend = ~1)
}
\arguments{
  \item{X}{numeric matrix of finite coordinates: the design, one run per
    row, at least \code{size} rows. Scale the inputs to the unit cube (or
    similar) first.}
  \item{y}{numeric vector of finite values, one per row of \code{X}.}
  \item{Xnew}{numeric matrix of finite coordinates, \code{ncol(X)}
    columns: the sites, one per row.}
  \item{size}{the runs of each site's design: a whole number, at most
    \code{nrow(X)}. Each local fit costs \eqn{O(size^3)}{O(size^3)}; 30 to
    100 serve most smooth responses. Unless it is given, 50, or 80 (at most
    \code{nrow(X)} and a given \code{close}) when the global fit finds
    noise (see Noisy data): a design's prediction averages the noise of its
    runs.}
  \item{close}{the runs nearest each site among which its design is
    chosen: at least \code{size} (more than \code{nrow(X)} takes all).
    Each greedy step costs \eqn{O(close \cdot j)}{O(close j)} with
    \eqn{j}{j} runs chosen so far.}
  \item{start}{the nearest runs that seed each design: at least 1, at most
    \code{size}.}
  \item{kernel}{the correlation family, as in \code{\link{gp_fit}}:
    \code{"gauss"} (the default), \code{"matern5_2"} or
    \code{"matern3_2"}.}
  \item{d}{\code{NULL} to estimate the ranges, or one number (shared by
    every input) or \code{ncol(X)} numbers, each finite and greater than 0,
    to fix them.}
  \item{nug}{\code{NULL} to estimate the nugget, or one finite number of at
    least 0 to fix it.}
  \item{method}{\code{"alc"} (the default) to choose each design by the
    criterion, \code{"nn"} to take the \code{size} nearest runs.}
  \item{threads}{the threads to share the sites among: \code{NULL} for
    \code{getOption("Corvane.threads")}, else every core (at most 2 under
    \command{R CMD check}).}
  \item{cl}{\code{NULL}, or a cluster from \pkg{parallel} (PSOCK, or a
    fork cluster on one machine) to split the sites across its nodes; each
    node runs on its own default number of threads and must have the same
    build of Corvane.}
  \item{designs}{\code{TRUE} to return each site's design and local
    estimates as well (see Value).}
  \item{interval}{\code{"none"} (the default) for the mean and variance
    alone; \code{"confidence"} for an interval for the latent mean at each
    site; \code{"prediction"} for an interval for a new run there, which
    carries the local fit's noise as well (see Value).}
  \item{level}{the intervals' coverage: one number between 0 and 1
    (exclusive).}
  \item{trend}{a one-sided formula in the inputs' column names, as in
    \code{\link{gp_fit}}: \code{~ 1} (the default) for a constant mean in
    each local design; otherwise the global fit (made also when \code{d}
    and \code{nug} are given) estimates the trend by generalised least
    squares, the local designs are fitted to the runs less that trend, and
    the trend at each site is added back to its mean. The variance is the
    local fit's, without the global coefficients' uncertainty (small
    beside it with the global fit's hundreds of runs).}
}
\details{
  \strong{Neighbourhoods.} Distances are measured in the coordinates
  \eqn{x_k / \sqrt{d_k}}{x_k / sqrt(d_k)}, with the ranges \eqn{d}{d}
  given or estimated once (below), by an exact \eqn{k}-nearest-neighbour
  search in a k-d tree built once per call; ties in distance go to the
  lower row of \code{X}. With long ranges along some inputs the
  neighbourhood stretches along them.

  \strong{Designs.} The design is seeded with the \code{start} nearest
  runs. Until it has \code{size} runs, the candidate \eqn{c}{c} among the
  \code{close} nearest that most reduces the variance at the site
  \eqn{x}{x},
  \deqn{\frac{(k(c, x) - k_D(c)^\top K_D^{-1} k_D(x))^2}{1 + nug - k_D(c)^\top K_D^{-1} k_D(c)},}{(k(c, x) - k_D(c)' Ki_D k_D(x))^2 / (1 + nug - k_D(c)' Ki_D k_D(c)),}
  joins it (the criterion of \code{\link{alc}} with the site as its only
  reference point; the nearer candidate on a tie). Each candidate's solve
  against the design's Cholesky factor is kept and grows by one entry per
  pick, so a step costs \eqn{O(j)}{O(j)} per candidate. Runs a little
  further out, along the directions where the ranges are long, are often
  worth more than the very nearest: at the same \code{size} the criterion's
  designs predict better than \code{method = "nn"}.

  Each pick past the seeds is checked against the local model, under the
  ranges and nugget that choose the design, with \eqn{\mu}{mu} and
  \eqn{\tau^2}{tau2} of the \code{size} nearest runs: its response less
  its prediction, over the predictive standard deviation there (with the
  nugget), must be within 4 in absolute value, both for the prediction from
  the \code{size} nearest runs (a screen of all candidates before the
  design grows) and for that from the design so far. A run beyond that,
  across a kink or a front that the runs near the site do not reach, is one
  the model does not describe: it is left out and the next best taken. A
  design grows to fewer than \code{size} runs only when no candidate is
  left that passes and keeps its correlation matrix nonsingular.

  \strong{Estimates.} Unless both \code{d} and \code{nug} are given, a fit
  by \code{\link{gp_fit}} on 300 rows of \code{X} gives the ranges (one
  per input) and nugget that scale the neighbourhoods and start the local
  fits. Half of those rows are spread over the whole design, the other
  half are three clumps of nearest runs, as dense as the local designs, so
  that the fit sees the response at their scale (on a thin subset alone a
  rough response can pass for noise). The rows are drawn from a seed of
  their own, so that the same data give the same rows; R's random state is
  left as it was. Then each site's own ranges and nugget, those not given,
  maximise the likelihood of its \code{size} nearest runs (the design of
  \code{method = "nn"}): up to 30 steps of the package's projected BFGS
  method (that of \code{\link{gp_fit}}) with the analytic gradient in \eqn{\log d_k}{log d_k} and \eqn{\log
  nug}{log nug}, from the global estimate, within a factor of 100 of each
  of its ranges and for the nugget between \eqn{100 \epsilon \,
  size}{100 eps size} (the floor of \code{\link{gp_fit}} for a design of
  \code{size} runs) and \eqn{\max(1, nug)}{max(1, nug)}. With
  \code{method = "alc"} the \code{close} candidates are then ordered by
  their distance under the ranges of that fit, and the \code{size} nearest
  in that order (the runs most correlated with the site under the local
  model) are fitted again from it. These estimates choose the design, which
  is seeded with the \code{start} nearest in the same order (runs the fit
  has seen), and predict on it. The design is not fitted again: the
  criterion's designs, spread out where the nearest runs are dense, are poor
  ground for estimating the ranges that predict at the site. Without a fit
  (both \code{d} and \code{nug} given) the design is chosen and predicts
  under those. The prediction is that of \code{\link{predict.corvane_gp}}
  for the design and its estimates.

  \strong{Noisy data.} When the global fit finds noise (its nugget above
  \eqn{10^{-8}}{1e-8}; that of a deterministic response sits at the fits'
  floor), the local fits maximise the posterior instead, with a normal
  prior on each \eqn{\log d_k}{log d_k} and on \eqn{\log nug}{log nug},
  centred on the global estimate with standard deviation \eqn{\log
  2}{log(2)}. The \code{size} runs of a local design do not tell the noise
  from the response's own variation at their scale, nor, when they lie on
  one or two lines (data sampled along tracks), the ranges across the
  lines: fitted freely, the ranges of noisy designs run down towards their
  lower bound and the nugget up to its upper one, and the predictions
  follow the noise. Under the prior the local estimates stay near the
  global ones unless the design says otherwise. The default designs are
  then of 80 runs: in \code{bench/local.R} (noise sd 5\% of the
  response's) designs of 50 runs along tracks predicted with 1.06 times the
  error of GpGp's Vecchia prediction from 60 neighbours, those of 80 with
  0.88 times.

  \strong{When local designs beat one GP.} With many runs a single GP
  cannot be fitted at all (\eqn{O(n^3)}{O(n^3)} time, \eqn{O(n^2)}{O(n^2)}
  memory), and a subset throws the data's detail away. A response whose
  roughness changes across the box, smooth in one part and wiggly in
  another, gets one compromise of ranges from a single GP; local fits take
  their own ranges, short where the response is rough and long where it
  is smooth. Where the data are few and the response is smooth throughout,
  one GP on all of them is as good or better.

  \strong{Threads and clusters.} Each site's result depends on that site
  alone: the same bits for every number of threads and for any cluster.
  Memory is \eqn{O(N m)}{O(N m)} for the tree beside a working set of
  \eqn{O(close \cdot size + size^2)}{O(close size + size^2)} per thread.
  Long calls show a progress bar in interactive sessions and stop at
  Ctrl-C.
}
\value{
  A data frame with one row per row of \code{Xnew} (and its row names):
  \item{mean}{the predictive mean.}
  \item{var}{the predictive variance \eqn{\tau^2 (1 - k^\top K^{-1} k)}{tau2 (1 - k' Ki k)}
    of the local fit, without the nugget.}
  With \code{interval} \code{"confidence"} or \code{"prediction"}, also
  \item{noise}{the noise variance a new run at the site would carry, in the
    squared units of \code{y}: \eqn{\tau^2 \, nug}{tau2 nug} of the local
    fit.}
  \item{lower, upper}{the interval's ends, \eqn{mean \mp t \sqrt{s \,
    var}}{mean -/+ t sqrt(s var)} for \code{"confidence"} and \eqn{mean
    \mp t \sqrt{s (var + noise)}}{mean -/+ t sqrt(s (var + noise))} for
    \code{"prediction"}, with \eqn{t}{t} = \code{qt(0.5 + level / 2, size
    - 1)} and \eqn{s = size / (size - 1)}{s = size / (size - 1)}: the
    predictive distribution of a local design whose \eqn{\mu}{mu} and
    \eqn{\tau^2}{tau2} are estimated from its \code{size} runs (under a
    flat prior on \eqn{\mu}{mu} and on \eqn{\log \tau^2}{log tau2}; with
    \code{size = 1}, the normal quantile and \eqn{s = 1}{s = 1}).
    On noisy data the confidence interval, for the latent mean, covers far
    fewer new runs than \code{level}; the prediction interval is the one
    for them.}

  Its attribute \code{"global"} is a list of the ranges \code{d} (one per
  input) and \code{nug} that give the neighbourhoods and start the local
  fits (with both given, also the selection's).
  With \code{designs = TRUE}, also the attributes \code{"designs"}, an
  integer matrix with one row per site and \code{size} columns: the rows of
  \code{X} in each site's design, in the order they joined it (\code{NA}
  past the end of a design that could not grow to \code{size} runs, see
  Designs); \code{"d"}, a matrix of each site's ranges (one row per site);
  and \code{"nug"}, each site's nugget: the estimates that chose the
  design and predict.
}
\seealso{\code{\link{gp_fit}} for one GP on a design, \code{\link{alc}} for
  the criterion.}
\examples{
f <- function(X) sin(5 * X[, 1]) * cos(3 * X[, 2]) + X[, 3]^2
set.seed(1)
X <- matrix(runif(2000 * 3), ncol = 3)
Xnew <- matrix(runif(20 * 3), ncol = 3)
p <- gp_local(X, f(X), Xnew, size = 30, close = 200, threads = 2)
sqrt(mean((p$mean - f(Xnew))^2))
nn <- gp_local(X, f(X), Xnew, size = 30, close = 200, method = "nn", threads = 2)
sqrt(mean((nn$mean - f(Xnew))^2))
# Noisy runs: intervals for new runs at the sites.
y <- f(X) + rnorm(nrow(X), sd = 0.05)
band <- gp_local(X, y, Xnew, size = 30, close = 200, threads = 2,
                 interval = "prediction")
head(band)
}
