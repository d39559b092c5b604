\name{alc}
\alias{alc}
\alias{alc.default}
\title{Score candidate points by the variance reduction they would bring}
\description{
  For every candidate point, the mean over the reference points of a power of
  one minus the reduction of the predictive variance that adding the
  candidate to the design would bring (after subtracting \code{vr} from the
  one). With \code{vr} set to one minus the current variance it is the mean
  variance that would remain. \code{alc()} is generic: this page describes
  the default method, on a design and its inverse correlation matrix; a fit
  from \code{gp_fit()} has a method of its own.
}
\usage{
alc(X, ...)

\method{alc}{default}(X, Ki, d, nug, Xcand, Xref, vr = 0, scale = 1, p = 1L,
    cl = NULL, check_Ki = TRUE, threads = NULL, progress = NULL, ...)
}
\arguments{
  \item{X}{numeric matrix: the design, one point per row (\eqn{n} rows,
    \eqn{m} columns), finite. May have no rows (an empty design).}
  \item{Ki}{numeric \eqn{n \times n}{n x n} matrix, finite: the inverse of
    the design's correlation matrix with \code{nug} on its diagonal, as
    \code{\link{design_inverse}} returns it. \code{Ki[i, j]} is used as row
    \eqn{i}, column \eqn{j}; it need not be symmetric.}
  \item{d}{one number greater than 0: the lengthscale divisor of the Gaussian
    correlation \eqn{\exp(-\|x - y\|^2 / d)}{exp(-|x - y|^2 / d)} (see
    Details).}
  \item{nug}{one finite number of at least 0: the nugget.}
  \item{Xcand}{numeric matrix with \eqn{m} columns: the candidates, one per
    row. May have no rows. A single candidate \code{x} is
    \code{matrix(x, nrow = 1)}; a data frame is \code{as.matrix(df)}.}
  \item{Xref}{numeric matrix with \eqn{m} columns and at least one row, finite:
    the reference points over which the reductions are averaged (often the
    candidates themselves).}
  \item{vr}{numeric, finite, length 1 (recycled) or \code{nrow(Xref)}: per
    reference point, the value subtracted from one in its term.}
  \item{scale}{one finite number: the multiplier of each variance
    reduction.}
  \item{p}{one whole number (32-bit): the exponent of each term.}
  \item{cl}{\code{NULL} to evaluate in this session, or a cluster from the
    \pkg{parallel} package (see Details).}
  \item{check_Ki}{\code{TRUE} to check that \code{Ki} is the inverse of the
    correlation matrix of \code{X} for this \code{d} and \code{nug}, with a
    warning when it is not (see Details); \code{FALSE} for a deliberate
    \code{Ki} of another kind.}
  \item{threads}{one whole number of at least 1: the number of threads that
    share the work (see Details), or \code{NULL} for the default:
    \code{getOption("Corvane.threads")} if set, otherwise every core of the
    machine (\code{\link[parallel]{detectCores}}), and at most 2 when
    \code{R CMD check} limits cores (the environment variable
    \code{_R_CHECK_LIMIT_CORES_} is set).}
  \item{progress}{\code{TRUE} to show a text progress bar
    (\code{\link[utils]{txtProgressBar}}) once the call is expected to take
    more than a few seconds, \code{FALSE} never to show one, or \code{NULL}
    for the default, \code{interactive()}.}
  \item{\dots}{for the default method, nothing: an unknown argument is an
    error.}
}
\details{
  \subsection{What is computed}{
  Let \eqn{k_x}{kx} and \eqn{k_i}{k[i]} be the correlations of a candidate
  \eqn{x} and of reference point \eqn{y_i}{y[i]} with the design points, and
  \eqn{\mu_x = 1 + nug - k_x^\top K^{-1} k_x}{mu(x) = 1 + nug - kx' Ki kx}.
  Adding \eqn{x} to the design lowers the predictive variance at
  \eqn{y_i}{y[i]} (in correlation units, that is for a process of variance 1)
  by
  \deqn{r_i = (k(x, y_i) - k_i^\top K^{-1} k_x)^2 / \mu_x.}{r[i] = (c(x, y[i]) - k[i]' Ki kx)^2 / mu(x).}
  The value of \eqn{x} is
  \deqn{\frac{1}{n_r}\sum_i ((1 - vr_i) - scale \cdot r_i)^p.}{mean over i of ((1 - vr[i]) - scale * r[i])^p.}
  \itemize{
    \item With the defaults \code{vr = 0, scale = 1, p = 1} it is one minus
      the mean reduction, \eqn{1 - \bar r}{1 - mean(r)}: it ranks candidates
      as the mean remaining variance does (smaller is better), but it is not
      that variance.
    \item The mean remaining variance itself: set \code{vr} to one minus the
      current variance at each reference point,
      \code{vr = 1 - v} with \eqn{v_i = 1 + nug - k_i^\top K^{-1} k_i}{v[i] = 1 + nug - k[i]' Ki k[i]}
      (the variance of a new observation; leave out \code{nug} for the
      latent process). Each term is then \eqn{v_i - r_i}{v[i] - r[i]}.
    \item In the units of the response, for a process of variance
      \eqn{\tau^2}{tau2}: \code{scale = tau2} and \code{vr = 1 - tau2 * v}.
      A fit from \code{gp_fit()} does this for you.
    \item \code{p} weights the reference points: \code{p = 1} is the plain
      mean; a larger \code{p} weights the points where the term (for
      instance the remaining variance) is largest, approaching the worst case
      as \code{p} grows; \code{p = 0} gives exactly 1 for every candidate. A
      negative \code{p} weights the points where the term is smallest, and
      turns the order round: for positive terms, larger values are then
      better.
  }
  }
  \subsection{Inputs, d and nug}{
  One lengthscale serves every input, so scale the inputs to comparable
  ranges first, usually to the unit cube \eqn{[0, 1]^m}. \code{d} divides the
  squared distance: the correlation \eqn{\exp(-r^2 / (2 \ell^2))}{exp(-r^2 / (2 l^2))}
  of lengthscale \eqn{\ell}{l} is \code{d = 2 * l^2}; \eqn{\exp(-\theta r^2)}{exp(-theta r^2)}
  is \code{d = 1 / theta}. \code{nug} is the variance of the noise relative
  to that of the process; for a deterministic simulator take a small value
  such as \code{1e-6}, large enough for \code{\link{design_inverse}} not to
  warn that double precision cannot carry the criterion.
  }
  \subsection{Checks}{
  \code{NA}, \code{NaN} or infinite values in \code{X}, \code{Ki},
  \code{Xref} or \code{vr} would spoil every value, so they are refused.
  Non-finite candidate coordinates are passed through: such a candidate gets
  \code{NaN} (or \code{NA}) for \code{p != 0}, and no other candidate's value
  changes, since each value depends only on its own candidate.

  Unless \code{check_Ki = FALSE}, a few entries of \eqn{K K^{-1}}{K Ki}, each
  at a cost of \eqn{O(nm)}{O(n m)}, are compared with the identity, with a
  tolerance that grows with the size of the terms summed. A \code{Ki} from
  \code{design_inverse(X, d, nug)} or \code{solve()} of the right matrix
  passes; \code{K} itself, a Cholesky factor, an inverse made with another
  \code{d} or \code{nug}, or \code{d} and \code{nug} swapped give a warning.
  }
  \subsection{Threads, interrupts and progress}{
  The candidates, or, when they are few and the design is large, the rows of
  \code{Ki}, are shared among \code{threads} worker threads. Every value is
  computed in the same order of operations whatever the number of threads,
  so the result is identical bit for bit for every thread count. The worker
  threads do nothing but arithmetic; the session's own thread checks, about
  ten times a second, for Ctrl-C and for limits set by
  \code{\link{setTimeLimit}}, stops the workers and gives the interrupt or
  error back to R, with all storage released.
  }
  \subsection{Clusters}{
  With a cluster \code{cl}, the candidates are split into contiguous chunks
  (\code{\link[parallel]{splitIndices}}), each worker scores one chunk with
  this package, and the values are joined in candidate order. The result is
  identical to the serial one bit for bit, provided that every worker has
  Corvane installed and, across hosts, the same build of it (the same
  compiler and C math library). Each worker uses \code{threads} threads.
  }
}
\value{
  A numeric vector with one value per row of \code{Xcand}, in candidate
  order, named by \code{rownames(Xcand)} when it has them.
}
\seealso{\code{\link{design_inverse}}, \code{\link{alc.corvane_gp}} for fits,
  \code{\link{Corvane-package}}.}
\examples{
set.seed(2)
X <- matrix(runif(16), ncol = 2)
d <- 0.1; nug <- 1e-6
Ki <- design_inverse(X, d, nug)
grid <- as.matrix(expand.grid(seq(0, 1, length.out = 21), seq(0, 1, length.out = 21)))
score <- alc(X, Ki, d, nug, Xcand = grid, Xref = grid, threads = 2)
head(grid[order(score), ], 3)   # the three best candidates

# the mean variance that would remain, by setting vr from the current variance
k <- exp(-as.matrix(dist(rbind(grid, X)))[seq_len(nrow(grid)), -seq_len(nrow(grid))]^2 / d)
v <- 1 + nug - rowSums((k \%*\% Ki) * k)
remaining <- alc(X, Ki, d, nug, Xcand = grid, Xref = grid, vr = 1 - v, threads = 2)
c(now = mean(v), after_best = min(remaining))

# the same values from a two-worker cluster
\donttest{
cl <- parallel::makePSOCKcluster(2)
identical(alc(X, Ki, d, nug, grid, grid, cl = cl, threads = 1), score)
parallel::stopCluster(cl)
}
}
\keyword{design}
