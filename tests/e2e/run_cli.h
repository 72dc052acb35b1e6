// Moved to the shared test support library.
#pragma once

#include "support/run_cli.h"
