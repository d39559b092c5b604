# Installs CRAN packages by name from the repositories R is configured with
# (getOption("repos")), never from an address of its own: a site's mirror,
# proxy or internal repository is what its users rely on.
#
#   Rscript .ci/install-packages.R [--lib=DIR] [--dry-run] PKG...
#   Rscript .ci/install-packages.R [--lib=DIR] [--dry-run] --suggests[=DESCRIPTION]
#
# installs each PKG, or each package that DESCRIPTION (./DESCRIPTION by
# default) names in Suggests, that is not installed yet or is older than the
# version asked for, into DIR or R's first library. Whatever could not be
# installed is named on a line of its own,
#   .ci/install-packages.R: could not install: PKG, PKG
# and the exit status is then 1; it is 1 too when no repository is
# configured. --dry-run installs nothing and says, package by package, which
# are installed and which would be installed. Sourced, it defines the
# functions only.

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

# A dependency field ("pkg (>= 1.2), other") as a data frame of name, op and
# version (NA where no version is asked for).
parse_deps <- function(field) {
  if (is.null(field) || is.na(field) || !nzchar(trimws(field)))
    return(data.frame(name = character(), op = character(), version = character()))
  parts <- trimws(strsplit(gsub("[[:space:]]+", " ", field), ",", fixed = TRUE)[[1]])
  parts <- parts[nzchar(parts)]
  m <- regmatches(parts, regexec("^([A-Za-z0-9.]+) ?(\\( ?([<>=!]+) ?([^) ]+) ?\\))?$", parts))
  bad <- lengths(m) == 0L
  if (any(bad)) stop("cannot read the dependency ", paste(sQuote(parts[bad]), collapse = ", "),
                     call. = FALSE)
  data.frame(name = vapply(m, `[`, "", 2L),
             op = vapply(m, function(x) if (nzchar(x[4L])) x[4L] else NA_character_, ""),
             version = vapply(m, function(x) if (nzchar(x[5L])) x[5L] else NA_character_, ""))
}

# The packages DESCRIPTION suggests.
suggested <- function(description = "DESCRIPTION") {
  if (!file.exists(description)) stop("no file ", description, call. = FALSE)
  dcf <- read.dcf(description, fields = "Suggests")
  parse_deps(dcf[1L, "Suggests"])
}

# TRUE where the package can be loaded at the version asked for.
satisfied <- function(deps) {
  vapply(seq_len(nrow(deps)), function(i) {
    if (!requireNamespace(deps$name[i], quietly = TRUE)) return(FALSE)
    if (is.na(deps$op[i])) return(TRUE)
    have <- utils::packageVersion(deps$name[i])
    isTRUE(do.call(deps$op[i], list(have, package_version(deps$version[i]))))
  }, logical(1))
}

# Installs what deps lacks; returns the names that are still missing.
install_missing <- function(deps, lib = NULL, dry_run = FALSE) {
  if (!is.null(lib)) {
    dir.create(lib, showWarnings = FALSE, recursive = TRUE)
    .libPaths(c(lib, .libPaths()))
  }
  ok <- satisfied(deps)
  label <- function(i) if (is.na(deps$op[i])) deps$name[i] else
    sprintf("%s (%s %s)", deps$name[i], deps$op[i], deps$version[i])
  for (i in seq_len(nrow(deps)))
    message(sprintf("%-28s %s", label(i),
                    if (ok[i]) "installed" else if (dry_run) "would be installed" else "installing"))
  missing <- deps$name[!ok]
  if (!length(missing) || dry_run) return(character())
  repos <- configured_repos()
  if (is.null(lib)) lib <- .libPaths()[1L]
  # Each package on its own: one that fails must not keep the others out.
  # Warnings are passed on and the install goes on (a repository without
  # PACKAGES.rds warns, then serves PACKAGES.gz); whether it worked is read
  # off the library afterwards.
  for (p in missing)
    tryCatch(withCallingHandlers(
      utils::install.packages(p, lib = lib, repos = repos, quiet = TRUE),
      warning = function(w) {
        message("  ", p, ": ", conditionMessage(w))
        invokeRestart("muffleWarning")
      }), error = function(e) message("  ", p, ": ", conditionMessage(e)))
  # A package half-installed in this session may not be seen until its
  # namespace is looked for again.
  deps$name[!satisfied(deps)]
}

# The older entry point: installs PKG... by name; stops on any failure.
install_by_name <- function(pkgs, lib = NULL) {
  failed <- install_missing(parse_deps(paste(pkgs, collapse = ", ")), lib)
  if (length(failed))
    stop(sprintf("could not install %s from %s", paste(failed, collapse = ", "),
                 paste(configured_repos(), collapse = ", ")), call. = FALSE)
  invisible(pkgs)
}

if (!interactive() && sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  opt <- function(re) { at <- grepl(re, args); v <- args[at]; args <<- args[!at]; v }
  lib <- sub("^--lib=", "", opt("^--lib="))
  dry_run <- length(opt("^--dry-run$")) > 0L
  sugg <- opt("^--suggests(=.*)?$")
  tryCatch({
    deps <- if (length(sugg)) {
      if (length(args)) stop("--suggests takes no package names")
      desc <- sub("^--suggests=?", "", sugg[1L])
      suggested(if (nzchar(desc)) desc else "DESCRIPTION")
    } else {
      if (!length(args))
        stop("usage: Rscript .ci/install-packages.R [--lib=DIR] [--dry-run] ",
             "(PKG... | --suggests[=DESCRIPTION])")
      parse_deps(paste(args, collapse = ", "))
    }
    failed <- install_missing(deps, if (length(lib)) lib[1L] else NULL, dry_run)
    if (length(failed)) {
      message(".ci/install-packages.R: could not install: ", paste(failed, collapse = ", "))
      quit(status = 1)
    }
  }, error = function(e) {
    message(".ci/install-packages.R: ", conditionMessage(e))
    quit(status = 1)
  })
}
