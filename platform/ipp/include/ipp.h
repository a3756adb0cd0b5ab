// The image primitives: core functions and image functions.
#pragma once

#include "ippbase.h"
#include "ippcore.h"
#include "ippi.h"
