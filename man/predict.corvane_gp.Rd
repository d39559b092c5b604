\name{predict.corvane_gp}
\alias{predict.corvane_gp}
\title{Predict with a Gaussian-process fit}
\description{
  The predictive mean and variance of a fit from \code{\link{gp_fit}} at new
  points.
}
\usage{
\method{predict}{corvane_gp}(object, newdata,
        interval = c("none", "confidence", "prediction"), level = 0.95, \dots)
}
\arguments{
  \item{object}{a fit from \code{\link{gp_fit}}.}
  \item{newdata}{numeric matrix of finite coordinates with as many columns as
    the design, one point per row. If missing, the design points (the
    distinct sites, with replicates).}
  \item{interval}{\code{"none"} (the default) for \code{mean} and
    \code{var} alone; \code{"confidence"} for an interval of the latent
    mean; \code{"prediction"} for an interval of a new run's output, noise
    included.}
  \item{level}{the intervals' probability, between 0 and 1.}
  \item{\dots}{not used.}
}
\details{
  With \eqn{k} the correlations of a point with the design,
  \deqn{\mathrm{mean} = \mu + k^\top K^{-1} (y - \mu), \qquad
    \mathrm{var} = \tau^2 (1 - k^\top K^{-1} k),}{mean = mu + k' Ki (y - mu),
    var = tau2 (1 - k' Ki k),}
  with \eqn{\mu}{mu}, \eqn{\tau^2}{tau2}, \code{d} and \code{nug} those of the
  fit, taken as known. \code{var} is the variance of the latent process
  \eqn{\mu + Z}{mu + Z} without the nugget's share: the variance of a new
  noisy observation adds \eqn{\tau^2 \cdot nug}{tau2 * nug}. It does not
  depend on the responses, which is why \code{\link{alc}} can tell how a
  candidate would change it before the candidate is run.

  With a trend (\code{gp_fit(trend = )}), \eqn{\mu}{mu} is
  \eqn{f(x)^\top \beta}{f(x)'beta} at the point and \eqn{F\beta}{F beta} at
  the design, and \code{var} includes the uncertainty of the estimated
  coefficients (universal kriging):
  \eqn{\tau^2 (1 - k^\top K^{-1} k + h^\top (F^\top K^{-1} F)^{-1} h)}{tau2 (1
  - k'Ki k + h'(F'Ki F)^-1 h)} with \eqn{h = f(x) - F^\top K^{-1} k}{h = f(x) -
  F'Ki k}, computed as the squared norm of \eqn{T^{-\top} h}{T^-T h},
  \eqn{T^\top T = F^\top K^{-1} F}{T'T = F'Ki F}.

  \eqn{k^\top K^{-1} k}{k' Ki k} is computed as the squared norm of
  \eqn{R^{-\top} k}{R^-T k}, with \eqn{R} the fit's Cholesky factor. At and
  next to the design points, where \eqn{1 - k^\top K^{-1} k}{1 - k' Ki k} is
  near 0, rounding can take it just below 0; \code{var} is clipped at 0
  there.
}
\value{
  A data frame with one row per row of \code{newdata} (and its row names) and
  the columns \code{mean} and \code{var}. With an \code{interval}, also
  \code{noise}, the noise variance a new run carries there
  (\eqn{\tau^2 \cdot nug}{tau2 * nug}, in the response's squared units), and
  \code{lower} and \code{upper}, \code{mean} \eqn{\mp z
  \sqrt{v}}{-/+ z sqrt(v)} with \eqn{z} the normal quantile
  \code{qnorm(0.5 + level / 2)} and \eqn{v} \code{var} (confidence) or
  \code{var + noise} (prediction). The parameters are taken as known, so
  the intervals leave out their uncertainty.
}
\seealso{\code{\link{gp_fit}}, \code{\link{alc.corvane_gp}}.}
\examples{
f <- function(x) sin(6 * x[, 1]) + cos(4 * x[, 2])
set.seed(1)
X <- matrix(runif(30), ncol = 2)
fit <- gp_fit(X, f(X))
test <- matrix(runif(200), ncol = 2)
p <- predict(fit, test)
sqrt(mean((p$mean - f(test))^2))        # test RMSE
mean(abs(p$mean - f(test)) < 2 * sqrt(p$var))
}
\keyword{models}
\keyword{regression}
