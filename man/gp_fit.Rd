\name{gp_fit}
\alias{gp_fit}
\alias{corvane_gp}
\alias{print.corvane_gp}
\alias{summary.corvane_gp}
\alias{print.summary.corvane_gp}
\alias{logLik.corvane_gp}
\alias{coef.corvane_gp}
\title{Fit a Gaussian process to a design}
\description{
  Fits the Gaussian process that \code{\link{alc}} assumes to a design and its
  responses, estimating the lengthscale divisor \code{d} and the nugget
  \code{nug} by maximum likelihood unless they are given.
}
\usage{
gp_fit(X, y, d = NULL, nug = NULL)

\method{print}{corvane_gp}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{corvane_gp}(object, \dots)
\method{logLik}{corvane_gp}(object, \dots)
\method{coef}{corvane_gp}(object, \dots)
}
\arguments{
  \item{X}{numeric matrix of finite coordinates: the design, one point per
    row, at least 2 rows. Scale the inputs to the unit cube (or similar)
    first: the correlation treats every input alike.}
  \item{y}{numeric vector of finite values, one per row of \code{X}, not all
    equal.}
  \item{d}{\code{NULL} to estimate the lengthscale divisor, or one number
    greater than 0 to fix it.}
  \item{nug}{\code{NULL} to estimate the nugget, or one finite number of at
    least 0 to fix it.}
  \item{x, object}{a fit from \code{gp_fit()}.}
  \item{digits}{significant digits to print.}
  \item{\dots}{not used.}
}
\details{
  The model is \eqn{y(x) = \mu + Z(x)}{y(x) = mu + Z(x)}, where \eqn{Z} has
  variance \eqn{\tau^2}{tau2} and correlation
  \deqn{\exp(-\|x - x'\|^2 / d),}{exp(-|x - x'|^2 / d),}
  with \code{nug} added on the diagonal of the design's correlation matrix
  \eqn{K}: the correlation \code{\link{alc}} and \code{\link{design_inverse}}
  use. The usual form \eqn{\exp(-r^2 / (2 \ell^2))}{exp(-r^2 / (2 l^2))} with
  lengthscale \eqn{\ell}{l} is \eqn{d = 2 \ell^2}{d = 2 l^2}. The nugget is the
  variance of the noise relative to \eqn{\tau^2}{tau2}; for a deterministic
  simulator a small one keeps \eqn{K} invertible.

  Given \code{d} and \code{nug}, \eqn{\mu}{mu} is the generalised
  least-squares estimate \eqn{1^\top K^{-1} y / 1^\top K^{-1} 1}{1'Ki y / 1'Ki 1}
  and \eqn{\tau^2}{tau2} its maximum-likelihood estimate
  \eqn{(y - \mu)^\top K^{-1} (y - \mu) / n}{(y - mu)' Ki (y - mu) / n}.
  A \code{NULL} \code{d} or \code{nug} is estimated by maximising the
  likelihood with \eqn{\mu}{mu} and \eqn{\tau^2}{tau2} at these estimates
  (the concentrated likelihood), over the logarithm of the parameter, within
  \describe{
    \item{\code{d}:}{from the smallest to the largest squared distance
      between two distinct design points. Below, no two points are correlated
      by more than \eqn{e^{-1}}{exp(-1)} and the data cannot tell \code{d};
      above, every pair is, and \eqn{K} approaches singularity.}
    \item{\code{nug}:}{from \code{sqrt(.Machine$double.eps)} (about
      1.5e-8; a smaller nugget leaves \eqn{K^{-1}}{Ki} with fewer than half
      its digits) to 1 (noise as large as the process).}
  }
  This likelihood often has several local maxima, so the search starts with
  a grid over the box (9 values of \code{d} and 7 of \code{nug}, evenly
  spaced on the log scale) and finishes from the best grid point with
  \code{\link{optimize}} between its two grid neighbours (one parameter) or
  with \code{\link{optim}}'s \code{"L-BFGS-B"} within the box (both), warning
  if the latter does not report convergence. \code{summary()} says which
  estimates ended at a bound of the box.

  \eqn{K} is factorised once with \code{\link{chol}}; the fit keeps the factor
  and the inverse (\code{\link{chol2inv}}), which \code{\link{alc}} needs.
  The criterion computes from the inverse and keeps about
  \eqn{16 - \log_{10}\kappa(K)}{16 - log10(condition number of K)} digits:
  long lengthscales with tiny nuggets (a smooth response, a dense design)
  cost accuracy, and a larger fixed \code{nug} buys it back.
}
\value{
  \code{gp_fit()} returns an object of class \code{"corvane_gp"}, a list with
  \code{X}, \code{y}, \code{d}, \code{nug}, \code{Ki} (the inverse of
  \eqn{K}), \code{R} (its upper-triangular Cholesky factor, \eqn{K = R^\top
  R}{K = R'R}), \code{mu}, \code{tau2}, \code{estimated} (which of \code{d}
  and \code{nug} were estimated), \code{bounds} (the search box) and
  \code{search} (how the search went, \code{NULL} if nothing was estimated).

  \code{logLik()} returns a \code{"logLik"} object: the log-likelihood at
  \code{mu}, \code{tau2}, \code{d} and \code{nug}, with \code{df} 2 (for
  \code{mu} and \code{tau2}) plus the number of estimated parameters, and
  \code{nobs}; \code{\link{AIC}} and \code{\link{BIC}} work on it.
  \code{coef()} returns the named vector \code{c(mu, tau2, d, nug)}.
  \code{summary()} returns an object whose print method shows the parameters
  with their search box, the log-likelihood and the search.
}
\seealso{\code{\link{predict.corvane_gp}}, \code{\link{update.corvane_gp}},
  \code{\link{alc.corvane_gp}}, \code{\link{next_points}}.}
\examples{
f <- function(x) sin(6 * x[, 1]) + cos(4 * x[, 2])
set.seed(1)
X <- matrix(runif(30), ncol = 2)        # 15 points in the unit square
fit <- gp_fit(X, f(X))
fit
summary(fit)
logLik(fit)

# a fixed nugget for a deterministic simulator
coef(gp_fit(X, f(X), nug = 1e-6))
}
\keyword{models}
\keyword{regression}
