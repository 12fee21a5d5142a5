# Draws the picture of the README: adjusted survival curves by stratum from a
# pelisk fit to the lung data, with coxph's curves over them.
#   Rscript inst/scripts/figures.R [output.png]
# (run from the repository root; the default output is
# man/figures/survfit-strata.png)
suppressPackageStartupMessages({
  library(survival)
  library(pelisk)
})

args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else file.path("man", "figures", "survfit-strata.png")

lung2 <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog")])
f <- Surv(time, status) ~ age + ph.ecog + strata(sex)
fit <- pelisk(f, data = lung2)
ref <- coxph(f, data = lung2)
# A 65-year-old with ECOG score 1: one curve per stratum.
new <- data.frame(age = 65, ph.ecog = 1)
ours <- survfit(fit, newdata = new)
theirs <- survfit(ref, newdata = new)

cols <- c("steelblue", "firebrick")
png(out, width = 1400, height = 900, res = 200)
par(mar = c(4.2, 4.2, 2.2, 1))
plot(ours, col = cols, lwd = 2, conf.int = TRUE, xlab = "Days since enrolment",
     ylab = "Survival", main = "Lung cancer, age 65, ECOG 1: pelisk curves by stratum",
     cex.main = 0.95)
lines(theirs, col = "black", lty = 3, lwd = 1)
legend("topright", c("Men (sex = 1)", "Women (sex = 2)", "coxph, for comparison"),
       col = c(cols, "black"), lty = c(1, 1, 3), lwd = c(2, 2, 1), bty = "n")
invisible(dev.off())
cat("wrote", out, "\n")
