// Compiled as a source of a library that must not see LAYERING_PROBE_HEADER:
// the build has to refuse it (see CMakeLists.txt beside this file).
#include LAYERING_PROBE_HEADER
