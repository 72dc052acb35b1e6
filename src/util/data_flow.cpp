#include "util/data_flow.h"
