\name{design_inverse}
\alias{design_inverse}
\title{Inverse correlation matrix of a design}
\description{
  The inverse of the Gaussian correlation matrix of a design, with a nugget on
  its diagonal, as \code{\link{alc}} takes it.
}
\usage{
design_inverse(X, d, nug)
}
\arguments{
  \item{X}{numeric matrix of finite coordinates: the design, one point per
    row.}
  \item{d}{one number greater than 0: the lengthscale divisor.}
  \item{nug}{one finite number of at least 0: the nugget added to the
    diagonal.}
}
\details{
  The correlation matrix has entries
  \eqn{\exp(-\|x_i - x_j\|^2 / d)}{exp(-|x_i - x_j|^2 / d)}, plus \code{nug} on
  the diagonal. It is inverted through its Cholesky factorisation
  (\code{\link{chol}} and \code{\link{chol2inv}}, with R's LAPACK). If the
  matrix is not numerically positive definite, which happens with coincident
  or very close points and a small nugget, the function stops with an error
  that says so: a larger \code{nug} helps.

  \code{\link{alc}} works from this explicit inverse, and its quadratic
  forms carry absolute errors of about \eqn{\epsilon \kappa(K)}{eps * kappa(K)},
  with \eqn{\epsilon}{eps} the double precision and \eqn{\kappa}{kappa} the
  condition number. Near the design points the variance is as small as the
  nugget, so with dense designs and tiny nuggets the criterion there, and
  with it the choice of the best candidate, can lose all accuracy while the
  factorisation still succeeds. The condition number is therefore estimated
  from the Cholesky factor (LAPACK's 1-norm estimate, squared, which errs on
  the large side), and when \eqn{\epsilon \kappa}{eps * kappa} exceeds a
  tenth of the nugget (or of the smallest eigenvalue, if larger) the function
  warns and suggests a nugget large enough, about
  \eqn{\sqrt{100 \epsilon \|K\|_1}}{sqrt(100 eps ||K||_1)}. The result is
  returned all the same.
}
\value{
  A symmetric numeric matrix of \code{nrow(X)} rows and columns.
}
\seealso{\code{\link{alc}}.}
\examples{
X <- cbind(c(0, 0.5, 1), c(0, 1, 0.5))
Ki <- design_inverse(X, d = 0.5, nug = 1e-8)
round(Ki \%*\% (exp(-as.matrix(dist(X))^2 / 0.5) + diag(1e-8, 3)), 10)

# a dense design with a tiny nugget: a warning, with a nugget that would do
set.seed(3)
dense <- matrix(runif(120), 60)
Ki <- design_inverse(dense, d = 0.2, nug = 1e-8)
}
\keyword{design}
