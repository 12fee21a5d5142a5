# The generated corpus of helper-corpus.R: every input against the outcome
# it was built to have.  PELISK_CORPUS_SIZE sets how many inputs run.

corpus <- corpus_cases()
expected <- vapply(corpus, function(case) case$expect, "")

test_that("valid descriptors give the bits of the plain loops", {
  for (case in corpus[expected == "valid"]) check_corpus_case(case)
})

test_that("malformed descriptors are rejected before anything is written", {
  for (case in corpus[expected == "malformed"]) check_corpus_case(case)
})

test_that("a negative count fails the allocation and writes nothing", {
  for (case in corpus[expected == "alloc"]) check_corpus_case(case)
})
