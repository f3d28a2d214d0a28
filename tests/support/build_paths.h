#pragma once

// Where the checkout and the built binaries are, fixed when the build was
// configured. Asked through functions defined in one small file each, so that
// no other test unit's command line names the checkout: a second checkout in
// another folder then reuses the compiler cache for every other unit.

namespace drav::testing_support {

// The source tree's root, absolute.
const char* SourceDir();

}  // namespace drav::testing_support

#define DRAV_SOURCE_DIR (::drav::testing_support::SourceDir())
