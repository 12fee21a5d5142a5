# Build variant for tests: portable
CPPFLAGS += -DPELISK_PORTABLE_ONLY
