# Build variant for tests: avx2
CPPFLAGS += -DPELISK_NO_AVX512
