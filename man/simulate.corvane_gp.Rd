\name{simulate.corvane_gp}
\alias{simulate.corvane_gp}
\title{Draws of a Gaussian-process fit at new points}
\description{
  Exact joint draws of the latent process of a fit from
  \code{\link{gp_fit}} at the rows of \code{newdata}, given the fit's data
  (or from the prior process), optionally with the noise of new runs, in the
  conventions of \code{\link[stats]{simulate}}.
}
\usage{
\method{simulate}{corvane_gp}(object, nsim = 1, seed = NULL, newdata, cond = TRUE,
         noise = FALSE, \dots)
}
\arguments{
  \item{object}{a fit from \code{\link{gp_fit}}.}
  \item{nsim}{the number of draws, one whole number of at least 1.}
  \item{seed}{\code{NULL}, or an object for \code{\link{set.seed}}: the
    draws are then made from that seed and the generator's state is
    restored afterwards, as \code{\link[stats]{simulate}} does.}
  \item{newdata}{numeric matrix of finite coordinates with as many columns
    as the design, one point per row. If missing, the design's distinct
    sites.}
  \item{cond}{\code{TRUE} (the default) to draw given the fit's data;
    \code{FALSE} for the prior process, \eqn{\mu + Z}{mu + Z} with
    covariance \eqn{\tau^2 C}{tau2 C}.}
  \item{noise}{\code{TRUE} to draw new runs: each point's draw gains an
    independent noise of variance \eqn{\tau^2 \cdot nug \cdot r(x)}{tau2 *
    nug * r(x)} (\eqn{r \equiv 1}{r = 1} for a constant noise).}
  \item{\dots}{not used.}
}
\details{
  With \eqn{k_*}{k*} the correlations of the new points with the fit's
  sites, \eqn{C_{**}}{C**} their correlations with each other and \eqn{R}
  the fit's factor, the covariance given the data is
  \eqn{\tau^2 (C_{**} - S^\top S)}{tau2 (C** - S'S)}, \eqn{S = R^{-\top}
  k_*}{S = R^-T k*}, and the mean is \code{predict(object, newdata)$mean};
  with a trend (\code{gp_fit(trend = )}) the covariance adds the
  coefficients' share \eqn{\tau^2 A^\top A}{tau2 A'A}, \eqn{A = T^{-\top} (F_*^\top -
  F^\top K^{-1} k_*^\top)}{A = T^-T (F*' - F'Ki k*')} (see
  \code{\link{predict.corvane_gp}}), and the unconditional draws are
  centred on the trend.
  With the covariance's upper Cholesky factor \eqn{L}, each draw is
  \eqn{m + L^\top z}{m + L'z} with \eqn{z} a column of
  \code{rnorm(nrow(newdata) * nsim)} (filled column by column). The factor
  and the products are the package's own, in a fixed order, so that a seed
  gives the same draws to the bit on every machine; the parameters are
  taken as known.

  The covariance of points that coincide, or nearly, with each other (or,
  given the data, with the design where the fit's nugget is small) is not
  positive definite at double precision: such \code{newdata} is refused
  with an error, never drawn as \code{NaN}. Use fewer or more distant
  points, \code{noise = TRUE} where draws of new runs are wanted, or a fit
  with a larger \code{nug}. The Gaussian family's correlations are so
  smooth that its covariance on a fine grid (say 50 points across a range)
  is singular at double precision: draw such grids from a Matern family.
}
\value{
  A data frame with one column per draw (\code{sim_1}, \dots,
  \code{sim_<nsim>}) and one row per row of \code{newdata} (with its row
  names), and the attribute \code{"seed"}: the generator's state before the
  draws (\code{.Random.seed}) when \code{seed} is \code{NULL}, else
  \code{seed} with the attribute \code{"kind"}, \code{RNGkind()}.
}
\seealso{\code{\link[stats]{simulate}}, \code{\link{predict.corvane_gp}},
  \code{\link{gp_fit}}.}
\examples{
f <- function(x) sin(6 * x)
set.seed(1)
X <- matrix(runif(10), ncol = 1)
fit <- gp_fit(X, f(X[, 1]), kernel = "matern5_2")
grid <- matrix(seq(0, 1, length.out = 50), ncol = 1)
s <- simulate(fit, nsim = 200, seed = 1, newdata = grid)
dim(s)
# The distribution of the process's maximum over the grid:
quantile(apply(s, 2, max), c(0.05, 0.5, 0.95))
identical(s, simulate(fit, nsim = 200, seed = 1, newdata = grid))
}
\keyword{models}
\keyword{datagen}
