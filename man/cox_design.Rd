\name{cox_design}
\alias{cox_design}
\alias{print.pelisk_design}
\title{Risk-Set Design of Right-Censored, Stratified Survival Data}
\description{
  Sorts the rows of right-censored survival data by stratum, then by
  ascending time with failures ahead of censored rows at equal times, and
  describes every stratum's rows and failure times in the records that the
  package's compiled routine reads.
}
\usage{
cox_design(time, status, strata = NULL)

\method{print}{pelisk_design}(x, \dots)
}
\arguments{
  \item{time}{finite numeric vector of follow-up times.}
  \item{status}{numeric or logical vector of the same length: 1 (or
    \code{TRUE}) for a failure, 0 (or \code{FALSE}) for a censored row.}
  \item{strata}{\code{NULL} for one stratum, or a vector or factor with one
    value per row, or a list (or data frame) of at least one of them, whose
    interaction defines the strata.  Missing values are not allowed; a
    factor level \code{NA} (\code{\link{addNA}}) is a stratum like any
    other, labelled \code{"NA"}.}
  \item{x}{a \code{"pelisk_design"} object.}
  \item{\dots}{ignored.}
}
\details{
  At a failure time \eqn{t} of a stratum the rows at risk are the rows of
  that stratum with time at least \eqn{t}.  In the sorted order they form one
  run from the first failure at \eqn{t} to the stratum's last row, which is
  the layout the compiled routine walks.  Times are compared exactly
  (\code{\link{pelisk}} first merges times equal up to rounding, see
  \code{\link{pelisk_control}}).  Every row belongs to exactly one
  stratum; inputs that would leave a row out, such as an empty list or a
  data frame without columns, give an error of class
  \code{"pelisk_error_argument"} naming \code{strata}.

  Each stratum record is a list with, in this order, \code{start} and
  \code{end} (integer, 1-based positions of the stratum's first and last
  sorted rows), \code{label} (character), \code{J} (integer, the number of
  distinct failure times) and four double vectors of length \code{J}:
  \code{nfails} (tied failures at each time), \code{start0} (first row at
  risk), \code{start1} and \code{stop1} (first and last failing rows).  Row
  positions count the sorted rows of the whole data set.  These records are
  the stratum descriptor described below.
}
\section{The stratum descriptor}{
  The compiled routine, registered as \code{ComputeCox} and called through
  \code{.Call} as
  \preformatted{.Call("ComputeCox", strata, x, riskScore, gradTerm, wx,
      nRows, nCols, totalFails, verbose, PACKAGE = "pelisk")}
  takes in \code{strata} a list with one record per stratum (\code{NULL}
  for none).  \code{\link{efron_terms}} is the supported way to call it:
  it checks every field of a design against its rows first.  Each record
  is a list with exactly these names, in this order:
  \tabular{lll}{
    \strong{field} \tab \strong{type} \tab \strong{meaning} \cr
    \code{start} \tab any \tab first row of the stratum (not read) \cr
    \code{end} \tab integer or double \tab last row of the stratum, 1-based; the risk sets run to it \cr
    \code{label} \tab any \tab the stratum's name (not read) \cr
    \code{J} \tab integer or double \tab number of failure times \cr
    \code{nfails} \tab integer or double, length \code{J} \tab failures tied at each failure time \cr
    \code{start0} \tab integer or double, length \code{J} \tab first row at risk \cr
    \code{start1} \tab integer or double, length \code{J} \tab first failing row \cr
    \code{stop1} \tab integer or double, length \code{J} \tab last failing row
  }
  Rows are numbered 1-based across the whole data set.  \code{cox_design}
  builds records in this form (integer \code{start}, \code{end}, \code{J};
  double vectors).

  Called directly, the routine checks less than \code{efron_terms}.
  Before anything is allocated or written it rejects a descriptor when
  \itemize{
    \item \code{strata} is neither a list nor \code{NULL}, or a record is
      not a list, or its names are not exactly the eight above in that
      order;
    \item \code{end} or \code{J} is not an integer or double vector with at
      least one element (only the first is read), or \code{nfails},
      \code{start0}, \code{start1} or \code{stop1} is not an integer or
      double vector with at least \code{J} elements (any beyond are not
      read);
    \item any value read is \code{NA}, \code{NaN} or infinite, or lies
      outside the 32-bit integer range once truncated toward zero
      (\code{start0} and \code{start1} less one, as 0-based rows);
    \item a failure time's risk set, \code{start0} to \code{end}, is not
      empty and does not lie within rows 1 to \code{nRows}.
  }
  It then prints \code{ERROR IN STRATA} (with \code{verbose = 1L}),
  returns \code{NULL} and leaves \code{gradTerm} and \code{wx} as they
  were.  Everything else it trusts and uses as given:
  \itemize{
    \item Values are truncated toward zero, not rounded: \code{nfails = 1.9}
      counts 1, and \code{start0 = 0.5} is row 1.
    \item \code{nfails} is not compared with the failing rows.  A count of 0
      at a time with failing rows makes that time's \code{gradTerm} of
      those rows and \code{wx} of its whole risk set \code{NaN}; a negative
      count is accepted, and the time then adds nothing; a count larger
      than the failing rows gives Efron terms for that many ties; a count
      near \eqn{2^{31}} runs that many Efron steps (seconds per failure
      time).
    \item The failing rows are the rows of the risk set from \code{start1}
      to \code{stop1}; rows of that run outside the risk set are ignored,
      so a \code{stop1} past \code{end} makes the rest of the risk set fail.
    \item A negative \code{J} means no failure times.  A risk set that is
      empty (\code{start0} after \code{end}) is skipped whatever \code{end}
      is.
    \item Nothing relates records to each other or to the rows: strata may
      overlap, repeat (their terms are added twice) or leave rows out,
      \code{end} need not be the stratum's last row (the risk sets then run
      into the next stratum's rows), and failure times may come in any
      order.
    \item \code{totalFails}, the number of failures over all failure times,
      only scales the progress bar (with 0 or less it stays at 0\%; a wrong
      total shows a wrong percentage).
  }
  The other arguments are not checked at all and are the caller's
  responsibility: \code{x} and \code{wx} are \code{nRows} by \code{nCols}
  double matrices (\code{x} read, \code{wx} added into),
  \code{riskScore} (the relative risk of every row) and \code{gradTerm}
  double vectors of length \code{nRows}, the counts and \code{verbose}
  integer scalars (only 1 prints).  The routine adds into \code{gradTerm}
  and \code{wx} in place, so pass freshly made objects that nothing else
  shares.  When its working memory cannot be allocated it prints
  \code{Error allocating memory} (with \code{verbose = 1L}) and leaves both
  as they were.  The script
  \code{system.file("scripts", "hand_descriptor.R", package = "pelisk")}
  builds a descriptor by hand, calls the routine and prints both results.
}
\value{
  An object of class \code{"pelisk_design"}: a list with \code{order} (the
  permutation that puts the caller's rows into sorted order), \code{strata}
  (the list of stratum records, named by their labels; the single
  stratum of \code{strata = NULL} is labelled \code{"(all)"}), \code{total_fails}
  (integer) and \code{n} (integer, the number of rows).
}
\seealso{\code{\link{efron_terms}}, \code{\link{pelisk}}}
\examples{
time <- c(5, 2, 3, 2, 7, 1, 5)
status <- c(1, 0, 0, 1, 0, 1, 1)
group <- c("a", "a", "b", "a", "a", "b", "a")
d <- cox_design(time, status, group)
d
d$order
str(d$strata$a)
}
\keyword{survival}
