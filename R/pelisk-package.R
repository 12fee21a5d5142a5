#' @useDynLib pelisk, .registration = TRUE
NULL
