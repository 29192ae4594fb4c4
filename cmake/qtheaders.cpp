// The target that precompiles cmake/qtheaders.h needs a source of its own.
