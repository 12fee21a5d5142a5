library(testthat)
library(pelisk)

test_check("pelisk")
