# Build variant for tests: unbatched
CPPFLAGS += -DPELISK_UNBATCHED
