\name{alc.corvane_gp}
\alias{alc.corvane_gp}
\title{The mean remaining variance for each candidate, from a fit}
\description{
  For a fit from \code{\link{gp_fit}}: for every candidate, the mean over the
  reference points of the variance \code{\link[=predict.corvane_gp]{predict}}
  would report there once the candidate joined the design.
}
\usage{
\method{alc}{corvane_gp}(X, Xcand, Xref = Xcand, \dots)
}
\arguments{
  \item{X}{a fit from \code{\link{gp_fit}}.}
  \item{Xcand}{numeric matrix with as many columns as the design: the
    candidates, one per row.}
  \item{Xref}{numeric matrix of finite coordinates with as many columns as
    the design and at least one row: the reference points. By default the
    candidates.}
  \item{\dots}{passed to \code{\link[=alc]{alc.default}}: \code{cl} and the
    other settings of the evaluation. \code{Ki}, \code{d}, \code{nug},
    \code{vr}, \code{scale} and \code{p} are set by the fit and refused
    here.}
}
\details{
  The variance does not depend on the response, so the value of a candidate
  \eqn{x} is known before \eqn{x} is run: it equals
  \code{mean(predict(update(fit, x, y), Xref)$var)} for any \code{y}, smaller
  is better. It is computed by \code{\link{alc}}'s exact routine, for the
  fit's correlation family, on the fit's design, \code{Ki} and \code{nug}:
  with one range per input, on the inputs divided by the square roots of
  their ranges (\code{t(t(fit$X) / sqrt(fit$d))}) with \code{d = 1}; with one
  shared range, on \code{fit$X} with \code{d = fit$d[1]}. It uses \code{p = 1},
  \code{scale = 1} and, at each reference point, \code{vr} = \eqn{k^\top K^{-1}
  k}{k' Ki k}, so that \eqn{1 - vr} is the current variance in correlation
  units; the routine's values are then multiplied by \code{tau2}. (Passing
  \code{scale = tau2} and one minus \code{tau2} times the current variance as
  \code{vr} would give the same values in exact arithmetic, but lose digits
  to the subtraction whenever \code{tau2} is far below 1.)

  The routine works from the explicit inverse, so the values keep about
  \eqn{16 - \log_{10}\kappa(K)}{16 - log10(condition number of K)} digits;
  see \code{\link{gp_fit}}.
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
