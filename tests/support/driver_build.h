// Which driver build the running test executable is linked with. A driver test file is
// compiled once and linked into two executables, one per build; each also links the small
// object that defines kBuild for its build (driver_build.cpp).
#pragma once

#include "host/machine.h"

extern const host::DriverBuild kBuild;
