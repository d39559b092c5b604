# A call whose last request (the reference-by-design block) cannot be served,
# after nine others have been: it must raise R's allocation error and leave no
# storage behind. Run with the address space limited (ulimit -v), so that the
# request fails on any machine; the process's virtual size must stay flat over
# many such calls.
suppressPackageStartupMessages(library(Corvane))
vm_size_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmSize:", status, value = TRUE)))
}
failing_call <- function() {
  # nr * n = 1.8e9 correlations (14.4 GB): the block request fails; every
  # earlier request (views, vectors, row pointers: about 3 MB) succeeds.
  .C("alcTovik_R", X = 0, n = 30000L, m = 1L, Ki = 0, d = 1, nug = 0, nc = 1L, Xc = 0,
     nr = 60000L, Xr = 0, scale = 1, vr = 0, p = 1L, aux = 0L, alc = NA_real_,
     NAOK = TRUE, PACKAGE = "Corvane")
}
message_of <- function() tryCatch({ failing_call(); "no error" },
                                  error = function(e) conditionMessage(e))
first <- message_of()
if (!grepl("could not allocate memory", first)) {
  cat("expected an allocation error, got:", first, "\n")
  quit(status = 1)
}
for (i in 1:20) message_of()
before <- vm_size_kb()
for (i in 1:400) message_of()
growth <- (vm_size_kb() - before) / 1024
cat(sprintf("allocation failure: 400 failing calls (about 3 MB taken before each failure); virtual size grew by %.1f MB\n", growth))
if (growth > 64) quit(status = 1)
