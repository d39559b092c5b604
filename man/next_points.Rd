\name{next_points}
\alias{next_points}
\title{A batch of design points, chosen greedily from a pool or anywhere in a box}
\description{
  Chooses \code{q} points to run next: the best by
  \code{\link[=alc.corvane_gp]{alc}}, then the best given that one, and so on.
  With \code{Xcand}, the points are rows of it; without, they are searched
  for anywhere in the box \code{[lower, upper]}.
}
\usage{
next_points(fit, Xcand = NULL, Xref = NULL, q = 1, lower = 0, upper = 1,
            weights = NULL, \dots)
}
\arguments{
  \item{fit}{a fit from \code{\link{gp_fit}}.}
  \item{Xcand}{\code{NULL}, to search the box, or a numeric matrix of finite
    coordinates with as many columns as the design: the candidates, one per
    row.}
  \item{Xref}{\code{NULL} or a numeric matrix of finite coordinates with as
    many columns as the design and at least one row: the reference points.
    \code{NULL} means, when \code{Xcand} is given, the candidates
    themselves for a pool of at most 1000 rows and a space-filling subset of
    1000 of them for a larger pool; without \code{Xcand}, a space-filling
    set over the box (see Details). \code{Xref = Xcand} takes every
    candidate, whatever the pool's size.}
  \item{q}{one whole number: the size of the batch, from 1 to
    \code{nrow(Xcand)}, or for a search of the box from 1 to the number of
    points the search starts from (\code{max(1000, 200 m)} for \code{m}
    inputs).}
  \item{lower, upper}{the box searched when \code{Xcand} is \code{NULL}: one
    finite number each, or one per input (recycled), with \code{lower <
    upper} for every input. Not used with \code{Xcand}.}
  \item{weights}{\code{NULL} (every reference point weighs the same), or one
    finite number of at least 0 per row of \code{Xref}, not all 0: the
    criterion is then the weighted mean over the reference points, as in
    \code{\link{alc.corvane_gp}}, for the picks from a pool and for the
    search of the box alike (its value, its gradient and the mean current
    variance it compares picks with). Weights need \code{Xref}.}
  \item{\dots}{passed to \code{\link[=alc]{alc.default}}, as for
    \code{\link{alc.corvane_gp}} (\code{threads}, for instance, which the
    search's gradient calls use too).}
}
\details{
  The predictive variance does not depend on the response, so a chosen
  point can join the design before it is run. Each step chooses the point
  with the smallest criterion given the design and the earlier picks, and
  adds it to the design by the \eqn{O(n^2)} update of
  \code{\link{update.corvane_gp}} (the same parameters, no response). The
  current variances at the reference points then drop by that point's
  reductions, \eqn{O(n_r n)}{O(nr n)}.

  For a fit with a trend (\code{gp_fit(trend = )}) the criterion is universal
  kriging's, with the coefficients' uncertainty (see
  \code{\link{alc.corvane_gp}}), computed as there (the sums over the
  reference points native): a pick joins the design by bordering the factor, and the trend's
  terms are formed again for each step. The search of the box refines its
  starts with the gradient of these values by central differences (steps of
  \eqn{10^{-6}}{1e-6} in each input), instead of the native analytic
  gradient of the constant mean; it takes about twice as long.

  With \code{Xcand}, a step scores the candidates not yet chosen with the
  criterion of \code{\link{alc.corvane_gp}}, from the factor of the design
  and the earlier picks; the matrix \eqn{W} it reads is formed once and a
  pick adds a row to it and a column to the factor, in \eqn{O(n (n +
  n_r))}{O(n (n + nr))}: a batch of \code{q} costs about \code{q} calls of
  \code{alc()}, never a new factor or inverse.

  With \code{Xcand} of more than 1000 rows and \code{Xref = NULL}, the
  reference points are 1000 of the candidates, so that the cost grows with
  the pool rather than with its square: the candidates are ordered along the
  Z-order (Morton) curve of their bounding box, each input scaled to
  \eqn{[0, 1]}, and the middle candidate of each of 1000 equal runs along
  that order is taken. Each run holds an equal share of the pool in a compact
  part of the box, so the subset is spread over the pool as the candidates
  are, dense where they are dense. The subset depends on the candidates (and
  their order) alone: it draws no random numbers, leaves R's random state as
  it was, and is the same on every machine. On pools of \eqn{10^4}{1e4}
  candidates (fits of 200 points in 4 inputs) it ranked the candidates with
  a rank correlation of 0.97 to 0.99 to the ranking against every candidate.
  A pool of at most 1000 rows is its own reference set, as
  \code{Xref = Xcand} is for any pool, at a cost that grows with the square
  of the pool.

  Without \code{Xcand}, a step searches the box, working from the fit's
  Cholesky factor \eqn{R} (\eqn{K = R^\top R}{K = R'R}) rather than an
  inverse: for a point with correlations \eqn{k} with the design,
  \eqn{v = R^{-\top} k}{v = R^-T k} gives its variance
  \eqn{1 + nug - v^\top v}{1 + nug - v'v}, and the reduction at reference
  point \eqn{i} follows from \eqn{v} and column \eqn{i} of
  \eqn{W = R^{-\top} K_{ref}^\top}{W = R^-T Kref'}, formed once per call;
  the gradient follows from the same solves. A pick joins the factor and
  \eqn{W} by one appended row and column, \eqn{O(n (n + n_r))}{O(n (n + nr))}.
  These sums of squares keep their digits at any nugget a fit allows; the
  points go to the call's threads in small pieces, each taken by the next
  idle thread, with the same results for every thread count (\code{cl},
  \code{check_Ki} and \code{progress} have no effect here). A step scores
  \code{max(1000, 200 m)} starting points spread over the box with the
  criterion, keeps the best \code{min(12, 4 + m)} of them that lie at least
  a tenth of the box's diagonal apart (in coordinates scaled to the unit
  cube), and refines those by a projected quasi-Newton (BFGS) method within
  the box, all at once: each iteration is one native call that returns the
  criterion and its analytic gradient in the coordinates for every start
  still running, on the call's threads. The first steps are scaled by the
  inputs' lengthscales across the box. A start stops when a step lowers its
  value by less than \eqn{10^{-9}}{1e-9} of it, when its steps move it by no
  more than \eqn{10^{-7}}{1e-7} of the box (below that the criterion's
  rounding decides), when it meets a start with a lower value, after ten
  iterations if it is still more than \eqn{10^{-3}}{1e-3} (relative) above
  the best, or after 60 iterations. The pick is the best refined point by the
  criterion (never worse than the best starting point), and never an
  earlier pick of the batch. Along an input whose range is so long beside
  the box (or infinite) that the criterion barely sees it, the pick's
  coordinate would be wherever its start lay; there it takes the middle of
  the widest gap between the design's (and the batch's) points along that
  input instead, when the pick then keeps at least \eqn{1 - 10^{-3}}{1 -
  1e-3} of its reduction of the mean variance, so that a fit that judged an
  input not to matter from few points does not leave it unexplored. The
  value reported is the criterion at the point returned. The gradient holds for every correlation family and for one
  range per input: the fit's coordinates are \eqn{x_k / \sqrt{d_k}}{x_k /
  sqrt(d_k)}, so its derivatives in \eqn{x_k} are those in the scaled
  coordinate divided by \eqn{\sqrt{d_k}}{sqrt(d_k)}.

  The starting points and, with \code{Xref = NULL}, the reference points are
  scrambled Halton sequences in the box: input \eqn{k} takes the radical
  inverse of \eqn{1, 2, \ldots} in the \eqn{k}-th prime base with its digits
  permuted at random, then shifted at random modulo the box. There are
  \code{min(2000, max(500, 100 m))} reference points. Both sets come from
  R's random number generator, so \code{set.seed()} makes a search
  reproducible; the result does not depend on the number of threads.

  A greedy batch is not the best set of \code{q} points overall, but each
  point is the best given the others before it, and the \code{q} runs can
  start at once. Then \code{\link[=update.corvane_gp]{update}} the fit with
  their responses, re-estimating the parameters now and then
  (\code{refit = TRUE}).
}
\value{
  A data frame with one row per step: the point's coordinates, named as the
  columns of \code{fit$X} (or \code{x1}, \ldots, \code{xm} when it has no
  column names); \code{value}, the mean variance over the reference points
  that would remain with it and the points chosen before it (decreasing);
  with \code{Xcand}, \code{index}, the row of \code{Xcand} chosen; and
  \code{replicate}, \code{TRUE} for a pick at a site the design already has
  (or at an earlier pick): a new run there. A candidate at a site is scored
  like any other, by the reduction a run with the fit's noise would bring
  there; the search of the box also scores a run at each site of the design
  and takes it where it reduces the mean variance more than the box's best
  new point.
}
\seealso{\code{\link{alc.corvane_gp}}, \code{\link{update.corvane_gp}},
  \code{demo("sequential-design", package = "Corvane")}.}
\examples{
f <- function(x) sin(6 * x[, 1]) + cos(4 * x[, 2])
set.seed(1)
X <- matrix(runif(16), ncol = 2)
fit <- gp_fit(X, f(X))
side <- seq(0, 1, length.out = 21)
grid <- as.matrix(expand.grid(side, side))
batch <- next_points(fit, grid, q = 4, threads = 2)
batch
new <- grid[batch$index, ]
fit <- update(fit, new, f(new), refit = TRUE)

# Anywhere in the unit square instead of on the grid:
set.seed(2)
best <- next_points(fit, q = 2, threads = 2)
best
new <- as.matrix(best[1:2])
fit <- update(fit, new, f(new), refit = TRUE)
}
\keyword{design}
