# The library's own exp (src/exp), which the fits' correlations and the
# Matern families take, as the tests' plain compositions need it.
own_exp <- function(x) .Call(C_own_exp_R, as.double(x))
