\name{gp_fit}
\alias{gp_fit}
\alias{corvane_gp}
\alias{print.corvane_gp}
\alias{summary.corvane_gp}
\alias{print.summary.corvane_gp}
\alias{logLik.corvane_gp}
\alias{coef.corvane_gp}
\alias{fit_inverse}
\alias{$.corvane_gp}
\title{Fit a Gaussian process to a design}
\description{
  Fits a Gaussian process with a constant mean, or a trend in the inputs,
  to a design and its responses: a Gaussian or Matern correlation with one
  range per input (or one shared by all), and a nugget, estimated by maximum
  likelihood unless they are given.
}
\usage{
gp_fit(X, y, d = NULL, nug = NULL, kernel = "gauss", iso = FALSE,
       noise = "constant", trend = ~1)

\method{print}{corvane_gp}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{corvane_gp}(object, \dots)
\method{logLik}{corvane_gp}(object, \dots)
\method{coef}{corvane_gp}(object, \dots)
fit_inverse(fit)
\method{$}{corvane_gp}(x, name)
}
\arguments{
  \item{X}{numeric matrix of finite coordinates: the design, one point per
    row, at least 2 rows. Scale the inputs to the unit cube (or similar)
    first: the correlation treats every input alike.}
  \item{y}{numeric vector of finite values, one per row of \code{X}, not all
    equal.}
  \item{d}{\code{NULL} to estimate the ranges; one number greater than 0
    to fix one range shared by every input; or \code{ncol(X)} such numbers,
    one range per input (\code{Inf} for an input to leave out, as long as
    one is finite).}
  \item{nug}{\code{NULL} to estimate the nugget, or one finite number of at
    least 0 to fix it.}
  \item{kernel}{the correlation family: \code{"gauss"} (the default),
    \code{"matern5_2"} or \code{"matern3_2"}.}
  \item{iso}{\code{FALSE} (the default) to estimate one range per input,
    \code{TRUE} to estimate one range shared by every input. A given
    \code{d} decides by its length instead; \code{iso = TRUE} with a vector
    \code{d} is an error.}
  \item{noise}{\code{"constant"} (the default): the noise variance is
    \eqn{\tau^2 \cdot nug}{tau2 * nug} everywhere. \code{"varying"}: it is
    \eqn{\tau^2 \cdot nug \cdot r(x)}{tau2 * nug * r(x)}, with \eqn{\log r}{log r}
    a smooth function of the inputs estimated from the data (see Details);
    it needs at least \eqn{2(m + 4)}{2 (m + 4)} distinct sites for \eqn{m}
    inputs, and \code{nug}, when given, is the noise at a typical site.
    A numeric vector, one positive finite value per row of \code{X}: the
    noise variance of each run, known and in the response's squared units
    (as \code{noise.var} of DiceKriging's \code{km()}); \code{nug} must
    then be \code{NULL} (see Details).}
  \item{trend}{a one-sided formula in the inputs' column names (those of
    \code{X}, or \code{x1}, \code{x2}, ... where \code{X} has none): the
    mean's terms, such as \code{~ x1 + x2}, \code{~ .} (linear in every
    input) or \code{~ . + I(x1^2)}. The default \code{~ 1} is the constant
    mean. The terms' design matrix must have full rank on the design's
    distinct points (the error names the terms that are linear combinations
    of the others there). See Details.}
  \item{x, object, fit}{a fit from \code{gp_fit()}.}
  \item{name}{the name of an element of the fit.}
  \item{digits}{significant digits to print.}
  \item{\dots}{not used.}
}
\details{
  The model is \eqn{y(x) = \mu + Z(x)}{y(x) = mu + Z(x)}, where \eqn{Z} has
  variance \eqn{\tau^2}{tau2} and correlation \eqn{c(x, x')} with
  \code{nug} added on the diagonal of the design's correlation matrix
  \eqn{K}. With \eqn{a_k = |x_k - x'_k| / \sqrt{d_k}}{a_k = |x_k - x'_k| / sqrt(d_k)}
  for input \eqn{k} (every \eqn{d_k} equal for one shared range), the families are
  \describe{
    \item{\code{"gauss"}:}{\eqn{\exp(-\sum_k a_k^2)}{exp(-sum_k a_k^2)}, the
      correlation of \code{\link{alc}} and \code{\link{design_inverse}}
      (which take one shared \code{d});}
    \item{\code{"matern5_2"}:}{\eqn{\prod_k (1 + \sqrt{5} a_k + 5 a_k^2 / 3)
      \exp(-\sqrt{5} \sum_k a_k)}{prod_k (1 + sqrt(5) a_k + 5 a_k^2 / 3)
      exp(-sqrt(5) sum_k a_k)};}
    \item{\code{"matern3_2"}:}{\eqn{\prod_k (1 + \sqrt{3} a_k)
      \exp(-\sqrt{3} \sum_k a_k)}{prod_k (1 + sqrt(3) a_k) exp(-sqrt(3) sum_k a_k)}.}
  }
  The Matern families are products over the inputs, as in DiceKriging's
  \code{km()}. In \code{km()}'s terms, with its \code{theta} and
  \code{covtype} the same family: \eqn{d_k = 2 \theta_k^2}{d_k = 2 theta_k^2}
  for \code{"gauss"} and \eqn{d_k = \theta_k^2}{d_k = theta_k^2} for both
  Matern families; \code{km()}'s \code{coef.var} is \eqn{\tau^2}{tau2} and
  its \code{nugget} \eqn{\tau^2 \cdot nug}{tau2 * nug}. \code{summary()}
  lists this \code{theta} beside each range. The nugget is the variance of
  the noise relative to \eqn{\tau^2}{tau2}; for a deterministic simulator a
  small one keeps \eqn{K} invertible. The ranges scale the inputs as they
  come: scale them to the unit cube (or similar) first.

  Given the ranges and \code{nug}, \eqn{\mu}{mu} is the generalised
  least-squares estimate \eqn{1^\top K^{-1} y / 1^\top K^{-1} 1}{1'Ki y / 1'Ki 1}
  and \eqn{\tau^2}{tau2} its maximum-likelihood estimate
  \eqn{(y - \mu)^\top K^{-1} (y - \mu) / n}{(y - mu)' Ki (y - mu) / n}.
  The ranges and \code{nug}, where not given, maximise the likelihood with
  \eqn{\mu}{mu} and \eqn{\tau^2}{tau2} at these estimates (the concentrated
  likelihood), over the logarithms of the parameters, within
  \describe{
    \item{\code{d}:}{for input \eqn{k}, from a 25th of the smallest
      positive squared difference of two design points in that input (below,
      no two points are correlated through it by more than about
      \eqn{e^{-25}}{exp(-25)} for the Gaussian family, 0.0007 for Matern 5/2)
      to \eqn{10^6} times the largest (above, no pair is correlated through
      it by less than \eqn{e^{-10^{-6}}}{exp(-1e-6)}); for a shared range the
      same on squared distances between whole points;}
    \item{\code{nug}:}{from \code{100 * .Machine$double.eps * n} (about
      \eqn{2.2 \times 10^{-14} n}{2.2e-14 n}) to 100. Predictions, the
      criterion of a fit and the search of \code{\link{next_points}} work
      from the Cholesky factor \eqn{R}, as sums of squares of triangular
      solves. These are exact for a perturbed \eqn{K + E}, with entries of
      \eqn{E} at most \eqn{(n + 1)\epsilon}{(n + 1) eps} (times
      \eqn{1 + nug}); near a design point, where the variance is about
      \code{nug} and cancellation is worst, the variance then errs by about
      \eqn{n \epsilon}{n eps}, and this floor keeps that below 1\% of
      \code{nug}. (\eqn{K^{-1}}{Ki}'s quadratic forms err by
      \eqn{\epsilon \kappa(K) \le \epsilon n / nug}{eps kappa(K) <= eps n / nug}
      instead, which needs \code{nug >= sqrt(100 * .Machine$double.eps * n)}:
      \code{\link{alc}} on \code{X} and \code{Ki} and
      \code{\link{design_inverse}} warn below that.) A smooth deterministic
      response can thus reach the tiny nugget its likelihood prefers. Where
      \eqn{K} has no Cholesky factor in double precision at some nugget,
      the likelihood there counts as the lowest, and a fit given such a
      \code{nug} stops with an error that suggests a larger one.}
  }
  The search evaluates the likelihood at a small space-filling set of
  starts (the first \eqn{\max(5, 2p + 1)}{max(5, 2p + 1)} Halton points for
  \eqn{p} free parameters, between a 50th and twice the largest squared
  difference for each range and between \code{sqrt(100 * .Machine$double.eps * n)} and 0.1 for the
  nugget),
  then runs the package's own projected BFGS method (native, in one fixed
  order of operations, without the BLAS) with the analytic gradient of the
  likelihood: four iterations from each of the three best starts, then the
  best of them on to convergence.
  (\code{\link[=update.corvane_gp]{update}(refit = TRUE)} starts from the
  current estimates instead, and up to 200 points from these starts too.) A range that ends at its upper bound with the
  likelihood still rising belongs to an input the response does not depend
  on: if the likelihood is higher still with that input left out, the range
  becomes \code{Inf} and the fit ignores the input (\code{summary()} says
  "left out"). The search warns when an estimate stops at another bound while
  the likelihood still rises there (except at the nugget's floor, where the
  data simply look free of noise), saying what to do, and when it ends
  without reaching a maximum. \code{summary()} says
  which estimates ended at a bound. With \eqn{n} points, the points must
  outnumber the parameters to estimate (with \eqn{\mu}{mu} and
  \eqn{\tau^2}{tau2}) by at least one; otherwise \code{gp_fit()} stops.

  \strong{Replicates.} Rows of \code{X} that are equal to the bit are runs
  at one site. With \eqn{a_i} runs at site \eqn{i}, their mean
  \eqn{\bar y_i}{ybar_i} and \eqn{W} the runs' sum of squares about their
  site means, the fit works on the \eqn{n} distinct sites: the \eqn{N
  \times N}{N x N} system of the runs reduces exactly to the sites'
  \eqn{\Lambda = C + \mathrm{diag}(nug / a_i)}{Lambda = C + diag(nug / a_i)}
  and sums over the runs, with
  \deqn{\log L = -\frac{N}{2}(\log 2\pi\tau^2 + 1) - \frac12 \log|\Lambda|
    - \frac{N - n}{2} \log nug - \frac12 \sum_i \log a_i,}{log L = -N/2 (log
    2 pi tau2 + 1) - 1/2 log|Lambda| - (N - n)/2 log nug - 1/2 sum log a_i,}
  \eqn{\tau^2 = ((\bar y - \mu)^\top \Lambda^{-1} (\bar y - \mu) + W / nug) /
  N}{tau2 = ((ybar - mu)' Lambda^-1 (ybar - mu) + W / nug) / N}: the same
  model and likelihood as the runs' (to rounding), at the cost of the
  sites. Predictions, the criterion and \code{\link[=update.corvane_gp]{update}()}
  work on the sites too; replicates need \code{nug > 0}.

  \strong{Noise that changes over the inputs.} With \code{noise = "varying"}
  a run at site \eqn{i} has noise variance \eqn{\tau^2 \cdot nug \cdot r_i}{tau2
  * nug * r_i}, so \eqn{\Lambda}{Lambda}'s diagonal holds \eqn{nug \, r_i / a_i}{nug
  r_i / a_i}, and \eqn{\log r}{log r} is a Gaussian process of its own over the
  sites. It is estimated by the \dQuote{most likely} scheme of Kersting et al.
  (2007), with the replicates' own spread as in stochastic kriging (Ankenman
  et al. 2010): (1) fit with constant noise; (2) at each site, an estimate of
  its log noise: with replicates, \eqn{\log(ss_i / (a_i - 1))}{log(ss_i / (a_i -
  1))}, which the mean's fit cannot bias, else the log of the squared
  difference of the run from the latent value under the fit's posterior
  plus its variance, each less the mean of \eqn{\log(\chi^2_k / k)}{log(chi^2_k / k)}
  for its \eqn{k} degrees of freedom; (3) smooth these by a Matérn 5/2
  process with one range per input, its noise at a site in proportion to
  \eqn{\psi_1(k / 2)}{trigamma(k / 2)}, the sampling variance of the log
  variances, and held at least at that variance (a smoother that took less
  would follow the sampling noise of the sites' variances); (4) fit the
  ranges and \code{nug} again by likelihood with \eqn{r(x) = \exp(h(x) - c)}{r(x) = exp(h(x) - c)},
  \eqn{h} the smoother's prediction and \eqn{c} its mean over the sites; then
  (2) to (4) again until \eqn{r} moves by less than 1\% at every site (at
  most 5 rounds). Every step is a fit of this package, with its own exp, log
  and algebra in a fixed order. \code{predict(fit, x, interval = "prediction")}
  gives the noise a new run carries at \eqn{x}, \eqn{\tau^2 \cdot nug \cdot
  r(x)}{tau2 * nug * r(x)}.

  \strong{A trend.} With \code{trend} other than \code{~ 1} the model is
  \eqn{y(x) = f(x)^\top \beta + Z(x)}{y(x) = f(x)'beta + Z(x)}, \eqn{f(x)} the
  row of the formula's model matrix at \eqn{x} (universal kriging, as
  DiceKriging's \code{km(formula, ...)}). Given the ranges and \code{nug},
  \eqn{\beta}{beta} is the generalised least-squares estimate
  \eqn{(F^\top K^{-1} F)^{-1} F^\top K^{-1} y}{(F'Ki F)^-1 F'Ki y} (computed from
  \eqn{R^{-\top} F}{R^-T F} by Gram-Schmidt with a second pass, each sum in a
  fixed order) and \eqn{\tau^2}{tau2} the maximum-likelihood estimate
  \eqn{(y - F\beta)^\top K^{-1} (y - F\beta) / n}{(y - F beta)' Ki (y - F beta) / n}
  (with replicates, as above with \eqn{F\beta}{F beta} for \eqn{\mu}{mu});
  the ranges and \code{nug} maximise the likelihood concentrated at these.
  \code{\link[=predict.corvane_gp]{predict}()}'s variance then includes the
  uncertainty of the coefficients: to the latent variance
  \eqn{\tau^2 (1 - k(x)^\top K^{-1} k(x))}{tau2 (1 - k(x)'Ki k(x))} it adds
  \eqn{\tau^2 h^\top (F^\top K^{-1} F)^{-1} h}{tau2 h'(F'Ki F)^-1 h} with
  \eqn{h = f(x) - F^\top K^{-1} k(x)}{h = f(x) - F'Ki k(x)}, and so do
  \code{\link{loo}()}, \code{\link[=simulate.corvane_gp]{simulate}()}, the
  criterion of \code{\link{alc.corvane_gp}} and \code{\link{next_points}}
  (see there) and \code{\link[=update.corvane_gp]{update}()}, which estimates
  \eqn{\beta}{beta} again. (The constant mean \code{~ 1} keeps the
  variance without \eqn{\mu}{mu}'s uncertainty, and every result of the
  fits before the trend existed, to the bit.) The points must outnumber the
  parameters, the trend's coefficients among them, by at least one.

  \strong{Known noise.} With \code{noise = v}, run \eqn{j} has noise
  variance \eqn{v_j} and the runs' covariance is \eqn{\tau^2 C_N +
  diag(v)}{tau2 C_N + diag(v)}. Site \eqn{i}'s runs give it the weighted mean
  of weights \eqn{1 / v_j}, of variance \eqn{s_i = 1 / \sum_j 1 / v_j}{s_i =
  1 / sum 1 / v_j}, so the sites' system is \eqn{\Lambda = C + diag(s_i /
  \tau^2)}{Lambda = C + diag(s_i / tau2)} plus \eqn{O(N)} sums, the same
  likelihood as the runs' to rounding. The fit writes it as the others
  are, \eqn{nug = g / \tau^2}{nug = g / tau2} and \eqn{r_i = a_i s_i / g}, with
  \eqn{g} the geometric mean over the sites of \eqn{a_i s_i}: the likelihood
  estimates the ranges and \eqn{\tau^2}{tau2} (as \code{nug}), with the
  noise held. The noise of a new run, which no run gives, is \eqn{g \, r(x)}{g
  r(x)}, \eqn{\log r}{log r} smoothed over the sites as for a varying noise
  (where there are at least \eqn{2(m + 4)}{2 (m + 4)} sites whose \eqn{r}
  differs; else \eqn{g}). \code{\link{loo}()} holds \eqn{\tau^2}{tau2} and the
  ranges, and gives each left-out run its own \eqn{v_j};
  \code{\link[=update.corvane_gp]{update}()} needs the new runs' variances.

  \eqn{K} is factorised once with \code{\link{chol}}; the fit keeps the
  factor \eqn{R} and no inverse. \code{fit_inverse(fit)} returns
  \eqn{K^{-1}}{Ki} (from \eqn{R}, by \code{\link{chol2inv}}, \eqn{O(n^3)}),
  for calling \code{\link{alc}} on the fit's design and \code{Ki} with
  settings of its own; \code{fit$Ki} gives the same, computed anew on each
  reading, so keep it in a variable. Near the design points its quadratic
  forms keep about
  \eqn{16 - \log_{10}\kappa(K)}{16 - log10(condition number of K)} digits:
  long ranges with tiny nuggets (a smooth response, a dense design) cost
  accuracy there, and \code{alc()} on \code{Ki} warns; the fit's own
  routes, from \eqn{R}, do not lose them. The Matern families give
  better-conditioned matrices than the Gaussian one.
}
\value{
  \code{gp_fit()} returns an object of class \code{"corvane_gp"}, a list with
  \code{X}, \code{y} (with replicates, the distinct sites and their mean
  responses, and also \code{runs}, the runs as given with \code{site}, the
  site of each, \code{count}, the runs per site, and \code{ss}, each site's
  sum of squares about its mean; with \code{noise = "varying"}, also
  \code{shape}, \eqn{r_i} at each site, and \code{noise}, the smoother of the
  log noise, its centre \eqn{c} and the constant fit's estimates; with a
  known noise, \code{shape}, \code{noise} with \code{type = "known"} and
  \code{g}, and \code{runs$noise}, the variances given), \code{kernel}, \code{iso} (whether one range is shared),
  \code{d} (the ranges, one per input; all equal when shared), \code{nug}, \code{R} (the upper-triangular Cholesky factor of \eqn{K}, \eqn{K = R^\top
  R}{K = R'R}), \code{mu}, \code{tau2}, \code{estimated} (which of \code{d}
  and \code{nug} were estimated), \code{bounds} (the search box) and
  \code{search} (how the search went, \code{NULL} if nothing was estimated:
  the likelihood and its gradient at the end, the evaluations, the
  convergence code, 0 when the search converged, 1 at its iteration limit,
  52 when its line search found no higher likelihood, its message, and
  \code{H}, its estimate of the inverse Hessian of minus the log-likelihood
  in the logarithms of the estimated parameters, which a refit by
  \code{\link[=update.corvane_gp]{update}()} starts from; \code{NULL} where it
  has none). With a trend, also \code{trend} (its formula, terms and the
  inputs' names), \code{F} (its model matrix at the sites) and \code{beta}
  (the coefficients); \code{mu} is then \eqn{F\beta}{F beta}, the trend at
  each site.

  \code{logLik()} returns a \code{"logLik"} object: the log-likelihood at
  \code{mu}, \code{tau2}, \code{d} and \code{nug}, with \code{df} 2 (for
  \code{mu} and \code{tau2}; with a trend, its coefficients' count plus 1)
  plus the number of estimated parameters (one per estimated range), and
  \code{nobs}; \code{\link{AIC}} and \code{\link{BIC}} work on it.
  \code{coef()} returns the named vector \code{c(mu, tau2, d1, ..., dm, nug)}
  (\code{c(mu, tau2, d, nug)} for one shared range); with a trend, its
  coefficients, named as the model matrix's columns (\code{"(Intercept)"},
  \code{"x1"}, ...), stand in place of \code{mu}, and \code{print()} and
  \code{summary()} show them with the trend's formula.
  \code{fit_inverse()} returns the \eqn{n \times n}{n x n} matrix
  \eqn{K^{-1}}{Ki}; \code{$} returns the element \code{name} of the fit, and
  for \code{"Ki"} \code{fit_inverse(x)}.
  \code{summary()} returns an object whose print method shows the parameters,
  the ranges also as DiceKriging's \code{theta}, with their search box, the
  log-likelihood and the search.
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

# one range for both inputs, and a fixed nugget for a deterministic simulator
coef(gp_fit(X, f(X), nug = 1e-6, iso = TRUE))

# the inverse, for alc() on the design with settings of its own
Ki <- fit_inverse(fit)
alc(X, Ki, d = 1, nug = fit$nug, Xcand = X[1:3, ] / rep(sqrt(fit$d), each = 3),
    Xref = X / rep(sqrt(fit$d), each = nrow(X)), check_Ki = FALSE)

# a Matern 5/2 correlation
coef(gp_fit(X, f(X), kernel = "matern5_2"))

# a stochastic simulator: 30 sites with 5 runs each, noisier to the right
S <- matrix(runif(60), ncol = 2)
Xr <- S[rep(1:30, each = 5), ]
yr <- f(Xr) + rnorm(150, sd = 0.05 * exp(2 * Xr[, 1]))
noisy <- gp_fit(Xr, yr, noise = "varying")
noisy
predict(noisy, S[1:3, ], interval = "prediction")

# a trend: linear in both inputs, which also predicts outside the box
g <- function(x) 3 * x[, 1] - 2 * x[, 2] + 0.2 * sin(6 * x[, 1])
lin <- gp_fit(X, g(X), trend = ~ .)
coef(lin)
predict(lin, rbind(c(1.2, 1.1), c(1.3, -0.2)))
}
\references{
  Ankenman, B., Nelson, B. L. and Staum, J. (2010). Stochastic kriging for
  simulation metamodeling. \emph{Operations Research} 58(2), 371--382.

  Kersting, K., Plagemann, C., Pfaff, P. and Burgard, W. (2007). Most likely
  heteroscedastic Gaussian process regression. \emph{Proceedings of the 24th
  International Conference on Machine Learning}, 393--400.
}
\keyword{models}
\keyword{regression}
