// kBuild of one test executable: compiled once per driver build, with the build's definitions.
#include "driver_build.h"

#if defined(LUMACAP_LEGACY_BUILD)
const host::DriverBuild kBuild = host::DriverBuild::Legacy;
#else
const host::DriverBuild kBuild = host::DriverBuild::Win10;
#endif
