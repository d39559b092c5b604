\name{next_points}
\alias{next_points}
\title{A batch of design points, chosen greedily}
\description{
  Chooses \code{q} candidates to run next: the best by
  \code{\link[=alc.corvane_gp]{alc}}, then the best given that one, and so on.
}
\usage{
next_points(fit, Xcand, Xref = Xcand, q = 1, \dots)
}
\arguments{
  \item{fit}{a fit from \code{\link{gp_fit}}.}
  \item{Xcand}{numeric matrix of finite coordinates with as many columns as
    the design: the candidates, one per row.}
  \item{Xref}{numeric matrix of finite coordinates with as many columns as
    the design and at least one row: the reference points. By default the
    candidates.}
  \item{q}{one whole number from 1 to \code{nrow(Xcand)}: the size of the
    batch.}
  \item{\dots}{passed to \code{\link[=alc]{alc.default}}, as for
    \code{\link{alc.corvane_gp}}.}
}
\details{
  The predictive variance does not depend on the response, so a chosen
  candidate can join the design before it is run. Each step scores the
  candidates not yet chosen with \code{alc(fit, ...)}, takes the one with the
  smallest value, and adds it to the design by the \eqn{O(n^2)} update of
  \code{\link{update.corvane_gp}} (the same parameters, no response). The
  current variances at the reference points then drop by that candidate's
  reductions, \eqn{O(n_r n)}{O(nr n)}. A batch of \code{q} costs about
  \code{q} calls of \code{alc()}, never a new inverse.

  A greedy batch is not the best set of \code{q} points overall, but each
  point is the best given the others before it, and the \code{q} runs can
  start at once. Then \code{\link[=update.corvane_gp]{update}} the fit with
  their responses, re-estimating the parameters now and then
  (\code{refit = TRUE}).
}
\value{
  A data frame with one row per step: \code{index}, the row of
  \code{Xcand} chosen, and \code{value}, the mean variance over \code{Xref}
  that would remain with it and the points chosen before it (decreasing).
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
}
\keyword{design}
