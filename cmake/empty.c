/* The shared library has no code of its own: it is the core behind a version script. */
