# Builds a small stratum descriptor by hand, calls the native routine and
# prints both results.  Run after installing the package:
#   Rscript inst/scripts/hand_descriptor.R
library(pelisk)

# Six rows in two strata, already sorted by time within each stratum.
# Stratum 1: rows 1-4, failures at row 1 and a tie at rows 2-3.
# Stratum 2: rows 5-6, one failure at row 5.
strata <- list(
  list(start = 1L, end = 4L, label = "A", J = 2L,
       nfails = c(1, 2), start0 = c(1, 2), start1 = c(1, 2), stop1 = c(1, 3)),
  list(start = 5L, end = 6L, label = "B", J = 1L,
       nfails = 1, start0 = 5, start1 = 5, stop1 = 5)
)
x <- cbind(age = c(61, 55, 70, 48, 66, 59), treated = c(1, 0, 1, 0, 0, 1))
eta <- drop(x %*% c(0.02, -0.5))
riskScore <- exp(eta)

n <- nrow(x)
gradTerm <- numeric(n)          # the routine adds into these two objects
wx <- matrix(0, n, ncol(x))
totalFails <- 4L

invisible(.Call("ComputeCox", strata, x, riskScore, gradTerm, wx, n, ncol(x),
                totalFails, 1L, PACKAGE = "pelisk"))

cat("gradTerm (per-row gradient term):\n")
print(gradTerm)
cat("\nW*X (second-derivative matrix times x):\n")
print(wx)
