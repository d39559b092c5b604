\name{Corvane-package}
\alias{Corvane-package}
\alias{Corvane}
\docType{package}
\title{Active learning criterion scores for Gaussian-process sequential design}
\description{
  Corvane scores candidate points for the sequential design of computer
  experiments with a Gaussian process. Given the current design and the
  inverse of its correlation matrix, \code{\link{alc}} tells, for every
  candidate point, how much the predictive variance over a set of reference
  points would remain if the candidate were added to the design.
  \code{\link{design_inverse}} computes the inverse correlation matrix that
  \code{alc} needs.
}
\details{
  The model is a Gaussian process with the isotropic Gaussian correlation
  \deqn{c(x, y) = \exp(-\|x - y\|^2 / d)}{c(x, y) = exp(-|x - y|^2 / d)}
  where \eqn{d > 0} is the lengthscale divisor: the larger \code{d}, the
  further the correlation reaches.

  The arguments of \code{\link{alc}} are
  \describe{
    \item{\code{X}}{the design: the \eqn{n} points already evaluated, one per
      row, \eqn{m} inputs per point.}
    \item{\code{Ki}}{the inverse of the design's \eqn{n \times n}{n x n}
      correlation matrix \eqn{K} with the nugget on its diagonal,
      \eqn{K_{ij} = c(x_i, x_j) + nug \cdot [i = j]}{K[i, j] = c(x_i, x_j) + nug [i = j]}.
      \code{design_inverse(X, d, nug)} computes it.}
    \item{\code{d}, \code{nug}}{the lengthscale divisor and the nugget, a small
      non-negative number added to the diagonal for noise or numerical
      stability. Use the same values as for \code{Ki}.}
    \item{\code{Xcand}}{the candidates: the points that could be added next.}
    \item{\code{Xref}}{the reference points over which the remaining variance is
      averaged, often a grid over the input space or the candidates themselves.}
    \item{\code{vr}, \code{scale}, \code{p}}{for each reference point \eqn{i}
      the value of a candidate is built from the term
      \eqn{((1 - vr_i) - scale \cdot r_i)^p}{((1 - vr[i]) - scale * r[i])^p},
      where \eqn{r_i}{r[i]} is the reduction of the variance (in correlation
      units) at reference point \eqn{i} that adding the candidate would bring.}
  }
  With the default setting \code{vr = 0}, \code{scale = 1}, \code{p = 1},
  the term is \eqn{1 - r_i}{1 - r[i]} and the value of a candidate is one
  minus the mean reduction it would bring. That is \emph{not} the variance
  that would remain (unless the current variance is 1 everywhere), but since
  the current variances do not depend on the candidate, it ranks the
  candidates the same way: \strong{smaller is better}, and the next design
  point is the candidate with the smallest value. To obtain the mean
  remaining variance itself, pass as \code{vr} one minus the current
  predictive variance \eqn{1 + nug - k_i^\top K^{-1} k_i}{1 + nug - k[i]' Ki k[i]}
  at each reference point, as the demo does; \code{\link{alc}} explains
  \code{scale} and \code{p}, the scaling of the inputs and the choice of
  \code{d} and \code{nug}.

  Every value is computed by the package's native routine in one fixed order
  of double-precision operations, so results are reproducible to the bit for
  the same inputs and the same build, whatever compiler flags were used.
}
\seealso{\code{\link{alc}}, \code{\link{design_inverse}}, and
  \code{demo("sequential-design", package = "Corvane")}.}
\examples{
set.seed(1)
X <- matrix(runif(10), ncol = 2)          # 5 design points in [0, 1]^2
Ki <- design_inverse(X, d = 0.2, nug = 1e-6)
grid <- as.matrix(expand.grid(x1 = seq(0, 1, length.out = 11),
                              x2 = seq(0, 1, length.out = 11)))
score <- alc(X, Ki, d = 0.2, nug = 1e-6, Xcand = grid, Xref = grid)
grid[which.min(score), ]                   # the next point to evaluate
}
\keyword{package}
\keyword{design}
