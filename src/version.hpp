#pragma once
// The program's version lives with the other program-wide constants.

#include "constants.hpp"
