# The R functions under the broken and edge-case arguments of
# helper-corpus-r.R; one test per case, so that a failure names it.

withr::local_package("survival")

for (set in seq_len(r_corpus_sets())) {
  for (case in efron_terms_cases(set)) {
    test_that(sprintf("efron_terms(), data set %d: %s", set, case$name), {
      run_r_case(case)
    })
  }
  for (case in pelisk_cases(set)) {
    test_that(sprintf("pelisk(), data set %d: %s", set, case$name), {
      run_r_case(case)
    })
  }
}

for (case in hostile_cases()) {
  test_that(sprintf("hostile input: %s", case$name), {
    run_r_case(case)
  })
}
