\name{alc}
\alias{alc}
\title{Score candidate points by the variance they would leave}
\description{
  For every candidate point, the mean over the reference points of a power of
  one minus the reduction of the predictive variance that adding the candidate
  to the design would bring.
}
\usage{
alc(X, Ki, d, nug, Xcand, Xref, vr = 0, scale = 1, p = 1L, cl = NULL)
}
\arguments{
  \item{X}{numeric matrix: the design, one point per row (\eqn{n} rows,
    \eqn{m} columns). May have no rows (an empty design).}
  \item{Ki}{numeric \eqn{n \times n}{n x n} matrix: the inverse of the
    design's correlation matrix with \code{nug} on its diagonal, as
    \code{\link{design_inverse}} returns it. \code{Ki[i, j]} is used as row
    \eqn{i}, column \eqn{j}; it need not be symmetric.}
  \item{d}{one number greater than 0: the lengthscale divisor of the Gaussian
    correlation \eqn{\exp(-\|x - y\|^2 / d)}{exp(-|x - y|^2 / d)}.}
  \item{nug}{one finite number of at least 0: the nugget.}
  \item{Xcand}{numeric matrix with \eqn{m} columns: the candidates, one per
    row. May have no rows.}
  \item{Xref}{numeric matrix with \eqn{m} columns and at least one row: the
    reference points.}
  \item{vr}{numeric, length 1 (recycled) or \code{nrow(Xref)}, no \code{NA}:
    per reference point, the value subtracted from one in its term.}
  \item{scale}{one finite number: the multiplier of each variance
    reduction.}
  \item{p}{one whole number (32-bit): the exponent of each term.}
  \item{cl}{\code{NULL} to evaluate in this session, or a cluster from the
    \pkg{parallel} package (see Details).}
}
\details{
  For candidate \eqn{x} and reference point \eqn{y_i}{y[i]}, let
  \eqn{r_i}{r[i]} be the reduction of the variance at \eqn{y_i}{y[i]}
  obtained by adding \eqn{x} to the design,
  \deqn{r_i = (k(x, y_i) - k_i^\top K^{-1} k_x)^2 / \mu_x,}{r[i] = (c(x, y[i]) - k[i]' Ki kx)^2 / mu(x),}
  with \eqn{k_i}{k[i]} and \eqn{k_x}{kx} the correlations of \eqn{y_i}{y[i]}
  and of \eqn{x} with the design points and
  \eqn{\mu_x = 1 + nug - k_x^\top K^{-1} k_x}{mu(x) = 1 + nug - kx' Ki kx}.
  The value of \eqn{x} is
  \deqn{\frac{1}{n_r}\sum_i ((1 - vr_i) - scale \cdot r_i)^p.}{mean over i of ((1 - vr[i]) - scale * r[i])^p.}
  With \code{vr = 0}, \code{scale = 1} and \code{p = 1} this is the mean
  variance that would remain over the reference points: smaller is better.

  Non-finite coordinates are passed through: a candidate with a \code{NaN}
  or \code{NA} coordinate gets \code{NaN} (or \code{NA}) for \code{p != 0},
  and no other candidate's value changes, since each value depends only on
  its own candidate. With \code{p = 0} every value is exactly 1.

  With a cluster \code{cl}, the candidates are split into contiguous chunks
  (\code{\link[parallel]{splitIndices}}), each worker scores one chunk with
  this package, and the values are joined in candidate order. The result is
  identical to the serial one bit for bit, provided that every worker has
  Corvane installed and, across hosts, the same build of it (the same
  compiler and C math library).
}
\value{
  A numeric vector with one value per row of \code{Xcand}, in candidate
  order, named by \code{rownames(Xcand)} when it has them.
}
\seealso{\code{\link{design_inverse}}, \code{\link{Corvane-package}}.}
\examples{
set.seed(2)
X <- matrix(runif(16), ncol = 2)
d <- 0.1; nug <- 1e-6
Ki <- design_inverse(X, d, nug)
grid <- as.matrix(expand.grid(seq(0, 1, length.out = 21), seq(0, 1, length.out = 21)))
score <- alc(X, Ki, d, nug, Xcand = grid, Xref = grid)
head(grid[order(score), ], 3)   # the three best candidates

# the same values from a two-worker cluster
\donttest{
cl <- parallel::makePSOCKcluster(2)
identical(alc(X, Ki, d, nug, grid, grid, cl = cl), score)
parallel::stopCluster(cl)
}
}
\keyword{design}
