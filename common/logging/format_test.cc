#include "common/logging/format.h"
