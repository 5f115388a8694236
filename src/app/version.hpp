#pragma once
// The program's version lives with the other program-wide constants.

#include "config/constants.hpp"
