# The package's NAMESPACE and its Rd pages in man/ are written by hand: the
# NAMESPACE loads the native library with useDynLib(pelisk,
# .registration = TRUE), so R code reaches ComputeCox only through its
# registered symbol.
