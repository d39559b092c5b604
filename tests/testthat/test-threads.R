# ---- threads: the same bits for every thread count

test_that("every thread count gives the .C routine's values bit for bit", {
  sizes <- list(c(n = 0, m = 2, nc = 9, nr = 3), c(n = 7, m = 1, nc = 1, nr = 1),
                c(n = 33, m = 3, nc = 70, nr = 17), c(n = 130, m = 2, nc = 5, nr = 40),
                c(n = 600, m = 5, nc = 23, nr = 9), c(n = 300, m = 2, nc = 400, nr = 50))
  for (i in seq_along(sizes)) {
    s <- sizes[[i]]
    P <- random_problem(s[["n"]], s[["m"]], s[["nc"]], s[["nr"]], seed = 40 + i)
    want <- call_entry(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$scale, P$vr, 2L)
    for (threads in c(1L, 2L, 3L, 8L)) {
      got <- alc(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, vr = P$vr, scale = P$scale, p = 2L,
                 check_Ki = FALSE, threads = threads)
      expect_same_bits(got, want)
    }
  }
})

test_that("more threads than the machine has cores keep every bit, sharing candidates or rows", {
  # Threads that wait for a core take fewer pieces, and the others take the
  # rest: the values stay those of one thread.
  for (s in list(c(n = 120, nc = 900), c(n = 700, nc = 300))) {
    P <- random_problem(s[["n"]], 3, s[["nc"]], 20, seed = 90 + s[["n"]])
    want <- call_entry(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$scale, P$vr, 2L)
    for (threads in c(1L, 33L)) {
      got <- alc(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, vr = P$vr, scale = P$scale, p = 2L,
                 check_Ki = FALSE, threads = threads)
      expect_same_bits(got, want)
    }
  }
})

test_that("the Matern families give the plain composition's bits on every thread count", {
  sizes <- list(c(n = 7, m = 1, nc = 20, nr = 3), c(n = 90, m = 4, nc = 70, nr = 33),
                c(n = 300, m = 2, nc = 30, nr = 12))
  for (kernel in 1:2) for (i in seq_along(sizes)) {
    s <- sizes[[i]]
    P <- random_problem(s[["n"]], s[["m"]], s[["nc"]], s[["nr"]], seed = 60 + i)
    want <- reference_alc(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$scale, P$vr, 1L, kernel)
    for (threads in c(1L, 2L, 5L)) {
      got <- Corvane:::alc_native(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$vr, P$scale, 1L,
                                  threads, kernel = kernel)
      expect_same_bits(got, want)
    }
  }
  expect_error(Corvane:::alc_native(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$vr, 1, 1L, 1L,
                                    kernel = 3L), "kernel must be")
})

test_that("the thread count defaults to the option, else the cores, at most 2 under check", {
  withr_local <- function(env, opt) {
    old_env <- Sys.getenv("_R_CHECK_LIMIT_CORES_", NA)
    old_opt <- getOption("Corvane.threads")
    if (is.na(env)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else
      Sys.setenv(`_R_CHECK_LIMIT_CORES_` = env)
    options(Corvane.threads = opt)
    function() {
      if (is.na(old_env)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else
        Sys.setenv(`_R_CHECK_LIMIT_CORES_` = old_env)
      options(Corvane.threads = old_opt)
    }
  }
  cores <- parallel::detectCores()
  cases <- list(list(NA, NULL, cores), list("TRUE", NULL, min(cores, 2L)),
                list("false", NULL, cores), list("TRUE", 3, 3L), list(NA, 5L, 5L))
  for (case in cases) {
    restore <- withr_local(case[[1]], case[[2]])
    got <- Corvane:::default_threads()
    restore()
    expect_identical(got, as.integer(case[[3]]), info = paste(case[[1]], case[[2]]))
  }
  P <- random_problem(4, 2, 3, 2, seed = 1)
  for (bad in list(0, 1.5, NA, "2", c(1, 2), Inf)) {
    expect_error(alc(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, check_Ki = FALSE, threads = bad),
                 "`threads` must be one whole number of at least 1")
  }
  old <- options(Corvane.threads = 0)
  expect_error(alc(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, check_Ki = FALSE),
               "`getOption\\(\"Corvane.threads\"\\)` must be one whole number")
  options(old)
  expect_error(alc(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, check_Ki = FALSE, progress = NA),
               "`progress` must be TRUE, FALSE or NULL")
})

test_that("a non-finite Ki is refused wherever it sits, on any thread count", {
  # The kernel checks Ki as it reads it: on one thread for 3 candidates,
  # sharing rows for 200 and candidates for 2000 at n = 300. Without
  # candidates a pass of its own checks it, shared among threads beyond a
  # million entries.
  sizes <- list(c(n = 1100, nc = 3), c(n = 1100, nc = 0), c(n = 1100, nc = 200),
                c(n = 300, nc = 2000))
  for (s in sizes) {
    n <- s[["n"]]
    X <- matrix(seq_len(2 * n) / n, n)
    g <- X[1:3, , drop = FALSE]
    cand <- if (s[["nc"]] == 3) g else matrix(seq_len(2 * s[["nc"]]) / s[["nc"]], ncol = 2)
    for (at in c(1, n * n %/% 2 + 1, n * n)) {
      for (bad in c(NA, NaN, -Inf)) {
        Ki <- diag(n)
        Ki[at] <- bad
        for (threads in c(1L, 3L)) {
          expect_error(alc(X, Ki, 0.1, 0, cand, g, check_Ki = FALSE, threads = threads),
                       "`Ki` must be free of NA, NaN and infinite values",
                       info = paste(n, s[["nc"]], at, bad, threads))
        }
      }
    }
  }
})

# ---- a long call answers the user

test_that("progress reports rise to 1 and the bar shows only for long calls", {
  P <- random_problem(400, 2, 3000, 200, seed = 7)
  seen <- numeric(0)
  got <- Corvane:::alc_native(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$vr, 1, 1L, 2L,
                              function(f) seen <<- c(seen, f))
  expect_same_bits(got, call_entry(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, 1, P$vr, 1L))
  expect_true(all(diff(seen) >= 0) && all(seen >= 0 & seen <= 1))
  bar <- Corvane:::progress_bar(after = 0)
  out <- capture.output({ Sys.sleep(0.01); bar$update(0.5); bar$close() })
  expect_match(paste(out, collapse = ""), "50%")
  quiet <- Corvane:::progress_bar(after = 1e6)
  expect_identical(capture.output({ quiet$update(0.5); quiet$close() }), character(0))
})

test_that("SIGINT at a sleeping worker's thread interrupts R's main thread, never the worker", {
  skip_if_not(file.exists("/proc/self/task") && nzchar(Sys.which("sh")))
  script <- test_path("scripts", "sigmask.R")
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE,
                 stderr = TRUE,
                 env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
                         "OPENBLAS_NUM_THREADS=1"))
  info <- paste(out, collapse = "\n")
  expect_gte(as.integer(sub("^workers: ", "", grep("^workers:", out, value = TRUE))), 2L)
  # Every worker blocks every signal that can be blocked, SIGINT (bit 1) among them.
  masks <- sub("^mask [0-9]+: ", "", grep("^mask", out, value = TRUE))
  expect_true(length(masks) >= 2L, info = info)
  low <- strtoi(substring(masks, nchar(masks) - 7L), 16L)
  expect_true(all(bitwAnd(low, 2L) == 2L), info = info)
  # So the signal reaches the main thread, which is sleeping in R, at once.
  sig <- grep("^signal", out, value = TRUE)
  expect_length(sig, 2L)
  expect_true(all(grepl(": interrupt ", sig)), info = info)
  late <- as.numeric(sub(".* ", "", sig))
  sanitized <- grepl("libasan", Sys.getenv("LD_PRELOAD"))
  expect_true(all(late < if (sanitized) 3 else 1.5), info = info)
  expect_true("session goes on" %in% out)
})

test_that("SIGINT and setTimeLimit() stop a long call within 0.5 s, three times, nothing kept", {
  # The child reads its memory from /proc and is signalled by sh.
  skip_if_not(file.exists("/proc/self/status") && nzchar(Sys.which("sh")))
  script <- test_path("scripts", "interrupt.R")
  out <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "2"),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  attempts <- grep("^attempt", out, value = TRUE)
  expect_length(attempts, 6L)
  how <- sub("^attempt [0-9]+: ([a-z]+) .*", "\\1", attempts)
  expect_identical(how, rep(c("interrupt", "limit"), each = 3), info = paste(out, collapse = "\n"))
  # R itself answers setTimeLimit() up to about 0.05 s late. Under
  # AddressSanitizer every piece of work runs several times slower and the
  # sanitized suite shares the machine with the rest of CI, so that build
  # gets a looser bound; the plain and hostile builds keep 0.5 s.
  sanitized <- grepl("libasan", Sys.getenv("LD_PRELOAD"))
  late <- as.numeric(sub(".* ", "", attempts))
  expect_true(all(late < if (sanitized) 2 else 0.5), info = paste(attempts, collapse = "\n"))
  mem <- as.numeric(strsplit(sub("^memory: ", "", grep("^memory", out, value = TRUE)), " ")[[1]])
  # AddressSanitizer holds freed blocks in quarantine, so memory only looks
  # flat without it; its own leak and use-after-free checks cover that build.
  if (!sanitized) expect_lt(mem[2] - mem[1], 50)
  expect_true("session goes on" %in% out)
})

# ---- the pool of workers, kept between calls

test_that("children of mclapply() get workers of their own; the parent's pool goes on", {
  skip_on_os("windows")
  P <- random_problem(300, 2, 400, 50, seed = 9)
  once <- function() alc(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, vr = P$vr, scale = P$scale,
                         check_Ki = FALSE, threads = 3L)
  want <- call_entry(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, P$scale, P$vr, 1L)
  expect_same_bits(once(), want)  # the parent's pool has its workers now
  got <- parallel::mclapply(1:2, function(i) list(once(), once()), mc.cores = 2L)
  for (g in got) {
    expect_same_bits(g[[1]], want)
    expect_same_bits(g[[2]], want)
  }
  expect_same_bits(once(), want)
})

test_that("with the wider instruction sets taken away, the values keep their bits", {
  limit <- function(w) .Call(Corvane:::C_alc_path_limit_R, w)
  P <- random_problem(300, 3, 500, 40, seed = 21)
  wide <- alc(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, threads = 2L, check_Ki = FALSE)
  before <- limit(2L)
  on.exit(limit(before))
  expect_identical(before, 4L)
  expect_same_bits(alc(P$X, P$Ki, P$d, P$nug, P$Xc, P$Xr, threads = 2L, check_Ki = FALSE), wide)
  expect_error(limit(5L), "`widest` must be 2")
  expect_error(limit("a"), "widest")
})
