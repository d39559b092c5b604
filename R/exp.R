# The library's own exp and log (src/exp): the fits' correlations and the
# Matern families take the exp; the likelihood and its log-parameters take
# both, so that no result of a fit depends on the C library's variants; the
# tests' plain compositions take them too.
own_exp <- function(x) .Call(C_own_exp_R, as.double(x))
own_log <- function(x) .Call(C_own_log_R, as.double(x))
