\name{alc.corvane_gp}
\alias{alc.corvane_gp}
\title{The mean remaining variance for each candidate, from a fit}
\description{
  For a fit from \code{\link{gp_fit}}: for every candidate, the mean over the
  reference points of the variance \code{\link[=predict.corvane_gp]{predict}}
  would report there once the candidate joined the design.
}
\usage{
\method{alc}{corvane_gp}(X, Xcand, Xref = NULL, weights = NULL, \dots)
}
\arguments{
  \item{X}{a fit from \code{\link{gp_fit}}.}
  \item{Xcand}{numeric matrix with as many columns as the design: the
    candidates, one per row.}
  \item{Xref}{numeric matrix of finite coordinates with as many columns as
    the design and at least one row, or \code{NULL}: the reference points.
    \code{NULL} (the default) means the candidates themselves for a pool of
    at most 1000 rows, and for a larger pool a space-filling subset of 1000
    of them, the same as \code{\link{next_points}} takes (see its Details):
    chosen from the candidates alone, without random numbers, so that the
    cost grows with the pool rather than with its square.
    \code{Xref = Xcand} takes every candidate, whatever the pool's size.}
  \item{weights}{\code{NULL} (the default: every reference point weighs the
    same), or one number per row of \code{Xref}: the reference points'
    weights, finite, at least 0 and not all 0. The value is then the
    weighted mean over the reference points (see Details), to aim the
    design at a region of interest. Weights need \code{Xref}: with
    \code{Xref = NULL} they are refused.}
  \item{\dots}{the settings of the evaluation, as \code{\link[=alc]{alc.default}}
    takes them: \code{cl}, \code{threads}, \code{progress} (and
    \code{check_Ki}). \code{Ki}, \code{d}, \code{nug}, \code{vr},
    \code{scale} and \code{p} are set by the fit and refused here.}
}
\details{
  The variance does not depend on the response, so the value of a candidate
  \eqn{x} is known before \eqn{x} is run: it equals
  \code{mean(predict(update(fit, x, y), Xref)$var)} for any \code{y}, smaller
  is better.

  It is computed from the fit's Cholesky factor \code{fit$R} (\eqn{K = R^\top
  R}{K = R'R}, \eqn{K} the correlation matrix of the design with \code{nug}
  on its diagonal), in the fit's correlation family and coordinates (with one
  range per input, the inputs divided by the square roots of their ranges).
  For each candidate, with \eqn{k_x} its correlations with the design and
  \eqn{k_{xy,i}}{kxy_i} with reference point \eqn{i}:
  \eqn{v = R^{-\top} k_x}{v = R^-T kx}, its variance given the design
  \eqn{\mu = 1 + nug - v^\top v}{mu = 1 + nug - v'v}, and at each reference
  point the reduction \eqn{(k_{xy,i} - w_i^\top v)^2 / \mu}{(kxy_i - w_i'v)^2 /
  mu}, where \eqn{w_i} is column \eqn{i} of \eqn{W = R^{-\top} K_{ref}}{W =
  R^-T Kref}, formed once per call; the current variance there is
  \eqn{1 - w_i^\top w_i}{1 - w_i'w_i}. The value is \code{tau2} times the mean
  over the reference points of the current variance minus the reduction,
  each term set to 0 where rounding alone takes it below. Every value is one
  fixed order of double operations (no fused multiply-add), the same bits for
  every thread count, cluster and instruction set.

  With a trend (\code{gp_fit(trend = )}), the variances and reductions are
  those of universal kriging: with \eqn{a_x}, \eqn{a_i} the trend's
  whitened gaps \eqn{T^{-\top} (f - F^\top K^{-1} k)}{T^-T (f - F'Ki k)} of
  the candidate and of reference point \eqn{i} (see
  \code{\link{predict.corvane_gp}}), the candidate's variance is
  \eqn{1 + nug - v^\top v + a_x^\top a_x}{1 + nug - v'v + a_x'a_x}, the reduction
  \eqn{(k_{xy,i} - w_i^\top v + a_i^\top a_x)^2}{(kxy_i - w_i'v + a_i'a_x)^2}
  over it, and the current variance \eqn{1 - w_i^\top w_i + a_i^\top a_i}{1 -
  w_i'w_i + a_i'a_i}: the Gaussian update of a flat prior on the
  coefficients, of which universal kriging is the limit. The whitened
  terms are formed in R with the package's own algebra and the sums over the
  reference points, with their correlations to the candidates, by a native
  routine (fixed order, no BLAS, the same bits for every \code{threads};
  \code{progress} as above; \code{cl} is accepted and not used), so a call
  costs about 5 times the constant mean's; \code{\link{next_points}} takes
  the same values.

  Sums of squares of triangular solves keep the digits that
  \eqn{1 - k^\top K^{-1} k}{1 - k'Ki k} loses near the design points: on a
  design of 40 points in 2 inputs, with candidates 1e-4 to 1e-2 from design
  points among others, the values are within 1e-8 relative of a
  quad-precision computation at \code{nug = 1e-8}, and within 1e-6 at
  \code{nug = 1e-10}. A candidate whose variance given the design is not
  positive in double precision (a nugget too small for it) is an error that
  suggests a larger \code{nug}.

  With \code{weights} \eqn{a_i}{a_i}, the mean over the reference points is
  the weighted one, \eqn{\sum_i a_i t_i / \sum_i a_i}{sum_i a_i t_i / sum_i
  a_i} for the terms \eqn{t_i} above: each product rounded on its own, both
  sums taken in increasing \eqn{i}. A reference point of weight 0 counts as
  if it were left out of \code{Xref}, to the bit. Weights whose positive
  values are all equal weigh as none do: the plain mean over the reference
  points of positive weight, to the bit (so \code{rep(3, nrow(Xref))} gives
  the bits of \code{weights = NULL}); other weights scaled by a constant
  agree to rounding.

  \code{cl} splits the candidates among a cluster's nodes (\eqn{W} is formed
  once and sent), \code{threads} and \code{progress} are as in
  \code{\link{alc}}; \code{check_Ki} is accepted and has nothing to check,
  since \code{Ki} is not read. \code{\link{alc}} on \code{t(t(fit$X) /
  sqrt(fit$d))}, \code{fit$Ki} and \code{nug} (with \code{d = 1}; one shared
  range: \code{fit$X} and \code{d = fit$d[1]}) computes the same criterion
  from the explicit inverse, with fewer digits.
}
\value{
  A numeric vector with one value per row of \code{Xcand}, in the units of
  the response squared, named by \code{rownames(Xcand)} when it has them.
}
\seealso{\code{\link{next_points}} for a batch of points,
  \code{\link{alc}} for the general criterion.}
\examples{
f <- function(x) sin(6 * x[, 1]) + cos(4 * x[, 2])
set.seed(1)
X <- matrix(runif(30), ncol = 2)
fit <- gp_fit(X, f(X))
side <- seq(0, 1, length.out = 21)
grid <- as.matrix(expand.grid(side, side))
score <- alc(fit, grid, threads = 2)
best <- grid[which.min(score), , drop = FALSE]
best
# the same value from the predictions after adding the point
c(min(score), mean(predict(update(fit, best, 0), grid)$var))
}
\keyword{design}
