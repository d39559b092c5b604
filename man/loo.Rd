\name{loo}
\alias{loo}
\alias{fitted.corvane_gp}
\alias{residuals.corvane_gp}
\alias{nobs.corvane_gp}
\title{Leave-one-out predictions, fitted values and residuals of a fit}
\description{
  \code{loo()} gives, for each run (or each distinct site) of a fit from
  \code{\link{gp_fit}}, what the fit to the other runs would predict there,
  in closed form from the fit's Cholesky factor, without refitting.
  \code{fitted()}, \code{residuals()} and \code{nobs()} are the methods R
  users expect of a model.
}
\usage{
loo(fit, by = c("run", "site"))

\method{fitted}{corvane_gp}(object, \dots)
\method{residuals}{corvane_gp}(object, type = c("response", "loo"), \dots)
\method{nobs}{corvane_gp}(object, \dots)
}
\arguments{
  \item{fit, object}{a fit from \code{\link{gp_fit}}.}
  \item{by}{\code{"run"} (the default) to leave out one run at a time;
    \code{"site"} to leave out all the runs of one distinct site at a time.
    Without replicates the two are the same.}
  \item{type}{\code{"response"} (the default) for the runs' responses less
    the fitted values; \code{"loo"} for the standardised leave-one-out
    residuals \eqn{(y_j - m_{-j}) / \sqrt{v_{-j} + \nu_{-j}}}{(y_j -
    m_-j) / sqrt(v_-j + noise_-j)}, from \code{loo(object)}.}
  \item{\dots}{not used.}
}
\details{
  The prediction at a left-out point is exactly that of
  \code{predict(f, x, interval = "prediction")} for the fit \code{f} of the
  other runs with the fit's ranges and nugget given,
  \code{gp_fit(X[-j, ], y[-j], d = fit$d, nug = fit$nug, kernel = fit$kernel)}:
  \eqn{\mu}{mu} and \eqn{\tau^2}{tau2} are estimated again from the other
  runs, \eqn{\mu}{mu} by generalised least squares and \eqn{\tau^2}{tau2}
  by its profiled maximum likelihood. With a varying noise
  (\code{noise = "varying"}) the noise's shape \eqn{r} is held at the
  fit's, not estimated again. With a trend (\code{gp_fit(trend = )}), the
  refit is \code{gp_fit(..., trend = fit$trend$formula)}: its coefficients
  are estimated again and its variance includes their uncertainty; the
  downdates below then read \eqn{P = \Lambda^{-1} - \Lambda^{-1} F (F^\top
  \Lambda^{-1} F)^{-1} F^\top \Lambda^{-1}}{P = Ki - Ki F (F'Ki F)^-1 F'Ki} (the
  top-left block of the inverse of \eqn{[\Lambda, F; F^\top, 0]}{[Lambda F; F' 0]})
  in place of \eqn{\Lambda^{-1}}{Ki} and \eqn{P \bar y}{P ybar} in place of
  \eqn{w}, with no separate re-estimation of the mean (Dubrule 1983).

  The sites' system \eqn{\Lambda = C + \mathrm{diag}(nug\, r_i / a_i)}{Lambda
  = C + diag(nug r_i / a_i)} (\eqn{a_i} runs at site \eqn{i}) is inverted once
  from the factor, \eqn{O(n^3)}; with \eqn{e = \bar y - \mu}{e = ybar - mu},
  \eqn{u = \Lambda^{-1} 1}{u = Ki 1}, \eqn{w = \Lambda^{-1} e}{w = Ki e} and
  \eqn{q = \mathrm{diag}(\Lambda^{-1})}{q = diag(Ki)}, the others' fit
  follows by downdates. Leaving out site \eqn{i}, its prediction with a mean
  \eqn{m} is \eqn{\bar y_i - (\Lambda^{-1}(\bar y - m))_i / q_i}{ybar_i -
  (Ki (ybar - m))_i / q_i} and its variance, in units of \eqn{\tau^2}{tau2},
  \eqn{1 / q_i - nug\, r_i / a_i}{1 / q_i - nug r_i / a_i}; the others' GLS
  \eqn{\mu}{mu} and whitened residuals come from
  \eqn{1^\top\Lambda^{-1}1 - u_i^2 / q_i}{1'Ki 1 - u_i^2 / q_i},
  \eqn{1^\top\Lambda^{-1}e - u_i w_i / q_i}{1'Ki e - u_i w_i / q_i} and
  \eqn{e^\top\Lambda^{-1}e - w_i^2 / q_i}{e'Ki e - w_i^2 / q_i}. Leaving
  out one run of a site of \eqn{a_i \ge 2}{a_i >= 2} runs changes the site's
  mean, its sum of squares and its diagonal entry (to
  \eqn{nug\, r_i / (a_i - 1)}{nug r_i / (a_i - 1)}), a rank-one change
  handled by the Sherman-Morrison formula; a run that is its site's only one
  leaves the site out. Each point then costs \eqn{O(1)}, and \eqn{O(n)} for
  the others' replicate spread.

  The results equal the refits to rounding: to about \eqn{10^{-10}}
  relative (the mean relative difference over the points) for a nugget of
  at least \eqn{10^{-6}}. Below that, both the closed form and the refits
  lose digits to the conditioning of \eqn{\Lambda}{Lambda}, where a
  variance near the nugget is the small difference of numbers near 1.

  \code{fitted()} gives the predictive mean at each run (the site's, repeated
  for its runs), \code{residuals()} the runs' responses less it (or the
  standardised leave-one-out residuals), \code{nobs()} the number of runs.
}
\value{
  \code{loo()}: a data frame with one row per run (in the order of the runs
  given to \code{gp_fit}) or, with \code{by = "site"}, per distinct site (in
  the order of \code{fit$X}), and the columns \code{mean} and \code{var}
  (the latent process's predictive mean and variance, as
  \code{\link{predict.corvane_gp}} gives them) and \code{noise} (the noise
  variance a new run there carries, \eqn{\tau^2 \cdot nug \cdot r}{tau2 *
  nug * r}, with the others' \eqn{\tau^2}{tau2}).

  \code{fitted()} and \code{residuals()}: numeric vectors, one value per
  run. \code{nobs()}: the number of runs.
}
\seealso{\code{\link{plot.corvane_gp}} for the leave-one-out diagnostics,
  \code{\link{gp_fit}}, \code{\link{predict.corvane_gp}}.}
\examples{
f <- function(x) sin(6 * x[, 1]) + cos(4 * x[, 2])
set.seed(1)
X <- matrix(runif(40), ncol = 2)
y <- f(X) + rnorm(20, sd = 0.05)
fit <- gp_fit(X, y)
p <- loo(fit)
head(p)
# The same as refitting without point 3, its ranges and nugget given:
f3 <- gp_fit(X[-3, ], y[-3], d = fit$d, nug = fit$nug)
predict(f3, X[3, , drop = FALSE], interval = "prediction")
p[3, ]
z <- residuals(fit, type = "loo")
summary(z)
nobs(fit)

# Replicates: per run, or per site.
Xr <- X[rep(1:20, 3), ]
yr <- f(Xr) + rnorm(60, sd = 0.1)
fitr <- gp_fit(Xr, yr)
dim(loo(fitr))
dim(loo(fitr, by = "site"))
}
\references{
  Dubrule, O. (1983). Cross validation of kriging in a unique neighborhood.
  \emph{Mathematical Geology} 15(6), 687--699.
}
\keyword{models}
\keyword{regression}
