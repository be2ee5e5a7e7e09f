// Paths the build hands to tests (ZV_BINARY, fixture folders, ...) are spelled
// relative to the test program's own folder, so that compile lines are the same
// in every checkout and ccache shares results between clones; this resolves
// them. zv_test_paths (cmake/ZvHelpers.cmake) force-includes this header.
#pragma once

namespace zvtest {

// relative joined to the folder of the running executable, normalised. The
// text lives as long as the process.
const char* BesideTest(const char* relative);

}  // namespace zvtest
