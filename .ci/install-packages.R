# Installs CRAN packages by name from the repositories R is configured with
# (getOption("repos")), never from an address of its own: a site's mirror,
# proxy or internal repository is what its users rely on.
#
#   Rscript .ci/install-packages.R [--lib=DIR] PKG...
#
# installs each PKG that is not installed yet (into DIR, or R's first
# library); exits non-zero, saying why, when no repository is configured or a
# package did not install. Sourced, it defines install_by_name() only.

# The repositories in getOption("repos") that name a real place: "@CRAN@" is
# R's placeholder for a mirror not chosen yet.
configured_repos <- function(repos = getOption("repos")) {
  repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
  if (!length(repos))
    stop(paste("no package repository is configured (getOption(\"repos\") is unset or",
               "\"@CRAN@\"): choose a CRAN mirror with chooseCRANmirror(), or set one",
               "with options(repos = c(CRAN = \"<your mirror>\")) in your ~/.Rprofile",
               "or R's Rprofile.site, then run this again."), call. = FALSE)
  repos
}

install_by_name <- function(pkgs, lib = NULL) {
  missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
  if (!length(missing)) return(invisible(character()))
  repos <- configured_repos()
  if (is.null(lib)) lib <- .libPaths()[1L]
  utils::install.packages(missing, lib = lib, repos = repos, quiet = TRUE)
  failed <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(failed))
    stop(sprintf("could not install %s from %s", paste(failed, collapse = ", "),
                 paste(repos, collapse = ", ")), call. = FALSE)
  invisible(missing)
}

if (!interactive() && sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  lib <- NULL
  at <- grepl("^--lib=", args)
  if (any(at)) lib <- sub("^--lib=", "", args[at][1L])
  pkgs <- args[!at]
  if (!length(pkgs)) stop("usage: Rscript .ci/install-packages.R [--lib=DIR] PKG...")
  tryCatch(install_by_name(pkgs, lib),
           error = function(e) {
             message(".ci/install-packages.R: ", conditionMessage(e))
             quit(status = 1)
           })
}
