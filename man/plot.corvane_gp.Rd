\name{plot.corvane_gp}
\alias{plot.corvane_gp}
\title{Diagnostic plots of a Gaussian-process fit}
\description{
  Draws, in base graphics, the leave-one-out checks of a fit from
  \code{\link{gp_fit}} and its predictive mean over one or two inputs.
}
\usage{
\method{plot}{corvane_gp}(x, which = 1:4, at = NULL, inputs = NULL, level = 0.95,
     ask = prod(graphics::par("mfcol")) < length(which) &&
       grDevices::dev.interactive(), \dots)
}
\arguments{
  \item{x}{a fit from \code{\link{gp_fit}}.}
  \item{which}{the plots, whole numbers among 1:4:
    \enumerate{
      \item the leave-one-out means (\code{\link{loo}}) against the runs'
        responses, with their prediction intervals (noise included) and
        the line of equality;
      \item the standardised leave-one-out residuals
        (\code{residuals(x, type = "loo")}) against the leave-one-out means,
        with lines at 0 and at the interval's normal quantiles;
      \item a normal QQ plot of those residuals, with the line of equality
        (they are standard normal under the model);
      \item the predictive mean: for one input drawn, a curve with the
        confidence band of the latent mean and the runs; for two, an image
        with contours and the sites.
    }}
  \item{at}{where the inputs not drawn are held in plot 4: a vector of one
    value per input (those of the inputs drawn are ignored); by default the
    centre of the design's box.}
  \item{inputs}{one or two distinct input numbers drawn in plot 4; by
    default the first one or two. With more inputs than those drawn, the
    plot is a slice through \code{at}, and the design's points are shown
    projected onto it.}
  \item{level}{the intervals' probability.}
  \item{ask}{\code{TRUE} to ask before each new page, as
    \code{\link{plot.lm}} does.}
  \item{\dots}{further graphical parameters for the plots.}
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{loo}}, \code{\link{predict.corvane_gp}}.}
\examples{
f <- function(x) sin(6 * x[, 1]) + cos(4 * x[, 2])
set.seed(1)
X <- matrix(runif(60), ncol = 2)
fit <- gp_fit(X, f(X) + rnorm(30, sd = 0.05))
op <- par(mfrow = c(2, 2))
plot(fit)
par(op)
}
\keyword{hplot}
\keyword{models}
