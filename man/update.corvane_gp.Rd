\name{update.corvane_gp}
\alias{update.corvane_gp}
\title{Add points to a Gaussian-process fit}
\description{
  Adds evaluated points to a fit from \code{\link{gp_fit}}, either keeping its
  parameters and growing the inverse in \eqn{O(n^2)} per point, or
  re-estimating them.
}
\usage{
\method{update}{corvane_gp}(object, X, y, refit = FALSE, noise = NULL, \dots)
}
\arguments{
  \item{object}{a fit from \code{\link{gp_fit}}.}
  \item{X}{numeric matrix of finite coordinates with as many columns as the
    design: the new points, one per row. May have no rows.}
  \item{y}{numeric vector of finite values, one per row of \code{X}.}
  \item{refit}{\code{FALSE} to keep \code{d}, \code{nug} and \code{tau2};
    \code{TRUE} to re-estimate.}
  \item{noise}{for a fit whose noise is known run by run
    (\code{gp_fit(noise = v)}), the noise variances of the new runs, one per
    row of \code{X}; \code{NULL} (the default) for every other fit.}
  \item{\dots}{not used.}
}
\details{
  With \code{refit = FALSE}, the points are added one at a time by
  bordering the Cholesky factor \eqn{R} (\eqn{K = R^\top R}{K = R'R}): with
  \eqn{k} the correlations of the new point with the design,
  \eqn{s = R^{-\top} k}{s = R^-T k} and
  \eqn{\mu_x = 1 + nug - s^\top s}{mu_x = 1 + nug - s's},
  \deqn{R_{new} = \left(\begin{array}{cc} R & s \\ 0 & \sqrt{\mu_x} \end{array}\right),}{R_new = [R s; 0 sqrt(mu_x)],}
  \eqn{O(n^2)} operations per point instead of the \eqn{O(n^3)} of a new
  factorisation. Runs at sites the fit already has, or repeated among the
  new rows, are replicates (see \code{\link{gp_fit}}): a run at site
  \eqn{i} lowers that site's diagonal entry from \eqn{nug \, r_i / a_i}{nug r_i / a_i}
  to \eqn{nug \, r_i / (a_i + 1)}{nug r_i / (a_i + 1)}, a rank-one downdate of
  \eqn{R} in \eqn{O(n^2)}, and the site's mean and spread follow; a new site
  is bordered with its own noise (with \code{noise = "varying"}, the noise
  model's at that point, which \code{refit = FALSE} keeps). The fit keeps the factor only: \code{\link{fit_inverse}(fit)}
  (or \code{fit$Ki}, computed anew on each reading) gives \eqn{K^{-1}}{Ki}
  from it, in \eqn{O(n^3)}, for callers who need it. \code{d}, \code{nug}
  and \code{tau2} stay as they were (so variances keep their scale from one
  update to the next); \code{mu} becomes the generalised least-squares
  estimate on all the points (with a trend, its coefficients \code{beta} do,
  and \code{refit = TRUE} fits the same trend again). The result agrees with a new factorisation of
  the enlarged design to rounding.

  For a fit with a known noise, each new run's variance moves its site's
  weighted mean and the noise scale \eqn{g} (see \code{\link{gp_fit}}), so
  the sites' system is formed again, in \eqn{O(n^3)}; \code{refit = FALSE}
  keeps \code{d} and \code{tau2} (\code{nug} follows from \eqn{g}).

  \eqn{\mu_x}{mu_x} is the variance the new point has given the design, in
  correlation units. If it is below \eqn{\sqrt{\epsilon}}{sqrt(eps)} times
  \eqn{1 + nug}, the point (nearly coincident with the design) makes the
  matrix numerically singular: the update warns, since an inverse formed
  from the factor keeps fewer than half its digits (the fit's own routes,
  from the factor, keep theirs). If it is not positive, the matrix has no
  Cholesky factor and the update stops with an error that suggests a larger
  \code{nug}; the fit is unchanged.

  With \code{refit = TRUE}, the result is a fit to all the points, of the
  same family and with what \code{object} was given kept; what it estimated
  is estimated again, with the likelihood search (projected BFGS) started from
  \code{object}'s estimates, which a few new points move little, and from its
  search's estimate of the likelihood's curvature there (\code{object$search$H}),
  which they change little: a refit after a few points takes a few steps. Up to 200 points, where they cost
  little, it also starts from the best of \code{gp_fit()}'s space-filling
  starts, and keeps the higher maximum; above, a new \code{gp_fit()}
  searches from those and may find another, higher maximum after many new
  points.
}
\value{
  A fit of class \code{"corvane_gp"} on the enlarged design.
}
\seealso{\code{\link{gp_fit}}, \code{\link{next_points}}.}
\examples{
f <- function(x) sin(6 * x[, 1]) + cos(4 * x[, 2])
set.seed(1)
X <- matrix(runif(30), ncol = 2)
fit <- gp_fit(X, f(X), iso = TRUE)
new <- matrix(runif(8), ncol = 2)
up <- update(fit, new, f(new))
all.equal(fit_inverse(up), design_inverse(rbind(X, new), fit$d[1], fit$nug))
coef(update(fit, new, f(new), refit = TRUE))
}
\keyword{models}
\keyword{regression}
