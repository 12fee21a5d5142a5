# Strata: which rows share a baseline hazard, and what each stratum is
# called.  The fit, predictions and survival curves for new data, and the
# concordance all label strata here, so that a stratum has one name
# everywhere, the level NA of a factor included ("NA", a stratum like any
# other, as coxph counts it).

# The strata variables of a model frame `mf` built with terms `Terms`, as an
# unnamed list with one vector or factor per strata() term (NULL without
# strata), and the numbers of the strata terms among the term labels.  With
# `fitting`, a missing stratum is an error, since a fitted row needs one.
strata_parts <- function(Terms, mf, fitting = TRUE, interactions = FALSE) {
  st <- survival::untangle.specials(Terms, "strata")
  if (!length(st$vars)) return(list(parts = NULL, terms = st$terms))
  if (fitting && !interactions && strata_interact(Terms))
    arg_error("formula", paste(
      "may not use strata() inside an interaction in a fit on workers; fit",
      "it in this process"))
  if (fitting) {
    for (v in st$vars) {
      if (anyNA(mf[[v]]))
        pelisk_abort("data", sprintf(paste(
          "the strata term `%s` has missing values that `na.action` kept;",
          "omit those rows or give them a stratum with strata(..., na.group = TRUE)"),
          v), term = v)
    }
  }
  list(parts = unname(as.list(mf[st$vars])), terms = st$terms, vars = st$vars)
}

# Does a strata() term appear inside an interaction (strata(x) * z,
# strata(x):z)?  coxph then fits the interaction's columns for every
# stratum but the first as covariates, coded with the strata term present.
strata_interact <- function(Terms) {
  st <- survival::untangle.specials(Terms, "strata")
  if (!length(st$vars)) return(FALSE)
  fac <- attr(Terms, "factors")
  others <- setdiff(seq_len(ncol(fac)), st$terms)
  any(fac[st$vars, others, drop = FALSE] != 0)
}

# The columns of a model matrix of terms `xterms` (predictor_terms()) that
# are not covariates: the intercept, and the columns of strata terms kept
# only to code their interactions.
coding_only_columns <- function(assign, xterms) {
  assign %in% c(0L, attr(xterms, "coding_only"))
}

# The labels of a stratum variable's values: a factor's levels, with the
# level NA (addNA()) as "NA".
part_levels <- function(f) {
  lv <- levels(f)
  lv[is.na(lv)] <- "NA"
  lv
}

# One factor with a level per stratum: a vector or factor as it is, a list of
# them as their interaction (the first varying slowest), NULL as a single
# stratum.  Only combinations that occur are levels, one per combination
# whatever the numbers of levels multiply to.
stratum_factor <- function(strata, n) {
  if (is.null(strata))
    return(structure(rep.int(1L, n), levels = "(all)", class = "factor"))
  parts <- check_strata(strata, n)
  fs <- lapply(parts, function(p) if (is.factor(p)) p else factor(p))
  labels <- lapply(fs, part_levels)
  nm <- names(parts)
  if (!is.null(nm)) {
    for (i in seq_along(fs)) {
      if (nzchar(nm[i])) labels[[i]] <- paste0(nm[i], "=", labels[[i]])
    }
  }
  # The combinations so far are numbered 1..m in the order of their levels
  # (first variable slowest), with `lev` the level of each variable in each
  # combination; each further variable makes keys of at most m k <= n k,
  # exact in doubles, which are numbered again by the combinations present.
  code <- as.integer(fs[[1L]])
  k1 <- nlevels(fs[[1L]])
  used <- which(tabulate(code, k1) > 0L)
  lev <- matrix(used, ncol = 1L)
  code <- renumber(code, used, k1)
  for (f in fs[-1L]) {
    k <- nlevels(f)
    key <- (as.double(code) - 1) * k + as.integer(f)
    K <- nrow(lev) * as.double(k)
    if (K <= max(n, 1e6)) {
      key <- as.integer(key)
      used <- which(tabulate(key, K) > 0L)
    } else {
      used <- sort(unique(key))
    }
    lev <- cbind(lev[(used - 1) %/% k + 1, , drop = FALSE], (used - 1) %% k + 1)
    code <- renumber(key, used, K)
  }
  label <- labels[[1L]][lev[, 1L]]
  for (i in seq_along(fs)[-1L])
    label <- paste(label, labels[[i]][lev[, i]], sep = ", ")
  structure(code, levels = make.unique(label), class = "factor")
}

# Codes 1..K (integer or double) renumbered to their place in `used` (the
# sorted codes present): a lookup table when K is small, match() otherwise.
renumber <- function(code, used, K) {
  if (length(used) == K) return(as.integer(code))
  if (K <= 1e7) {
    lut <- integer(K)
    lut[used] <- seq_along(used)
    return(lut[code])
  }
  match(code, used)
}

# The stratum of each row of a model frame built with the fit's terms (new
# data), as a factor with the fit's strata as levels.  The labels are formed
# as stratum_factor() forms them; a combination the fit does not have is an
# error naming it, a missing value gives NA.
newdata_strata <- function(object, mf, tt) {
  vars <- survival::untangle.specials(tt, "strata")$vars
  label <- NULL
  missing <- logical(nrow(mf))
  for (v in vars) {
    f <- mf[[v]]
    if (!is.factor(f)) f <- factor(f)
    missing <- missing | is.na(f)
    here <- part_levels(f)[as.integer(f)]
    label <- if (is.null(label)) here else paste(label, here, sep = ", ")
  }
  label[missing] <- NA
  levels <- design_labels(object$design)
  unknown <- setdiff(unique(label[!missing]), levels)
  if (length(unknown)) {
    # strata(a, b) pads each variable's values to the width of its longest
    # one ("b=1 " beside "b=10"), so new rows that hold only the shorter
    # values label them without the padding: match those without it.
    unpad <- function(x) gsub(" +(, |$)", "\\1", x)
    k <- match(unpad(label), unpad(levels))
    again <- !missing & is.na(match(label, levels)) & !is.na(k) &
      !duplicated(unpad(levels))[k]
    label[again] <- levels[k[again]]
    unknown <- setdiff(unique(label[!missing]), levels)
  }
  if (length(unknown))
    arg_error("newdata", sprintf("has strata the fit does not have: %s",
                                 paste(unknown, collapse = "; ")))
  factor(label, levels = levels)
}

# The stratum of every row of a model frame of the fit, as a factor with a
# level per stratum present (NULL without strata).
frame_strata <- function(object, mf) {
  parts <- strata_parts(terms(object), mf, fitting = FALSE)$parts
  if (is.null(parts)) return(NULL)
  stratum_factor(parts, nrow(mf))
}

# The strata variables of the fit as a one-sided formula.
strata_terms <- function(object) {
  tt <- delete.response(object$terms)
  st <- survival::untangle.specials(tt, "strata")
  reformulate(st$vars, env = environment(tt))
}

# The model frame evaluates strata() once per fit; with many strata
# survival's strata() spends most of its time in factor(), which compares
# every row as a character string, and in a second pass that renumbers codes
# already in order.  strata_quick() gives the same factor (codes, labels,
# attributes) for one unnamed vector and calls survival::strata() for every
# other use.
strata_quick <- function(..., na.group = FALSE, shortlabel, sep = ", ") {
  args <- list(...)
  x <- if (length(args) == 1L && is.null(names(args))) args[[1L]]
  if (is.null(x) || !missing(shortlabel) || !is.atomic(x) || !is.null(names(x)) ||
      !isTRUE(na.group) && !isFALSE(na.group)) {
    cl <- match.call()
    cl[[1L]] <- quote(survival::strata)
    return(eval(cl, parent.frame()))
  }
  word <- as.character((match.call())[-1L])[1L]
  short <- is.character(x) || inherits(x, "factor")
  what <- if (is.null(levels(x))) factor_quick(x) else x
  code <- as.integer(unclass(what))
  lab <- levels(what)
  if (na.group && anyNA(code)) {
    code[is.na(code)] <- length(lab) + 1L
    lab <- c(lab, "NA")
  }
  if (!short) lab <- paste(word, lab, sep = "=")
  # Only the levels that occur, renumbered in their order.
  k <- length(lab)
  used <- tabulate(code, k) > 0L
  if (!all(used)) {
    lab <- lab[used]
    code <- cumsum(used)[code]
  }
  if (anyDuplicated(lab)) return(factor(code, labels = lab))
  structure(code, levels = lab, class = "factor")
}

# factor(x) for a vector without levels: whole numbers and doubles whose
# printed values differ are matched as numbers, which gives factor()'s codes
# and levels without making a string of every row.
factor_quick <- function(x) {
  if ((is.integer(x) || is.double(x)) && !anyNA(x)) {
    u <- sort(unique(x))
    lab <- as.character(u)
    if (!anyDuplicated(lab))
      return(structure(match(x, u), levels = lab, class = "factor"))
  }
  factor(x)
}

# Terms whose model frame evaluates strata() with strata_quick(): an
# environment of their own between the formula and its environment binds
# the name, when it would find survival's strata() there (a user's own
# strata() is left alone).  frame_restore() gives the model frame's terms
# their environment back.
frame_terms <- function(Terms) {
  env <- environment(Terms)
  if (is.null(attr(Terms, "specials")[["strata"]]) || !is.environment(env) ||
      !identical(get0("strata", envir = env, mode = "function"), survival::strata))
    return(Terms)
  inner <- new.env(parent = env)
  inner$strata <- strata_quick
  environment(Terms) <- inner
  Terms
}

frame_restore <- function(mf, env) {
  tt <- attr(mf, "terms")
  if (!identical(environment(tt), env)) {
    environment(tt) <- env
    attr(mf, "terms") <- tt
  }
  mf
}
