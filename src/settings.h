// The settings: the key table and the command line's reading of the configuration.
#pragma once

#include "command_line.h"
#include "keys.h"
