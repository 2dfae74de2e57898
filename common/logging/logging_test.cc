#include "common/logging/config.h"
