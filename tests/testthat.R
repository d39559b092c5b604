library(testthat)
library(Corvane)

test_check("Corvane")
