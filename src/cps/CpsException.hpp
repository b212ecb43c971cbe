#pragma once
// CpsException lives in CpsExceptions.hpp with its kinds; this name remains for the includes
// not yet changed.
#include "cps/CpsExceptions.hpp"
